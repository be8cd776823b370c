// Start-up loads from CouchDB:
//  1. 3,000 enrollment documents (each with a cached template) loaded by
//     CouchDbStorage::connect from PouchDB Server: time, and resident memory
//     above the process before the load.
//  2. A 10,000-document template "_find" answer (raw and legacy pickles
//     mixed) decoded through CouchDbTemplateStore::list, served by a scripted
//     peer so that the figure is our decoding rather than PouchDB's query:
//     time, JSON throughput and peak resident memory of the call.

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "couchdb/http_client.hpp"
#include "storage/couchdb_storage.hpp"
#include "support/couch_docs.hpp"
#include "support/http_peer.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"
#include "support/pouchdb_templates.hpp"
#include "template_store/couchdb_template_store.hpp"

namespace {

using namespace whorlnode;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}
long rss_kib() { return status_kib("VmRSS:"); }
long peak_kib() { return status_kib("VmHWM:"); }
// Lets VmHWM start again from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (every thread, the scripted peer's included),
// which a machine shared with other work does not inflate the way it does
// wall time.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void enrollment_load(long empty_kib) {
  constexpr int kDocs = 3000;
  testing::PouchDbServer couch;
  const std::string db = couch.fresh_db("bench_enroll");
  couch.create_db(db);
  std::vector<json> docs;
  for (int n = 0; n < kDocs; ++n) {
    json doc = testing::enrollment_doc(fmt::format("user-{:05}", n), n);
    doc["template_b64"] = testing::b64(testing::sample_template(static_cast<std::uint8_t>(n)));
    docs.push_back(std::move(doc));
  }
  couch.put_docs(db, docs);
  docs.clear();
  docs.shrink_to_fit();
  malloc_trim(0);

  const long before = rss_kib();
  auto start = Clock::now();
  const double cpu_start = cpu_ms();
  auto storage = testing::run_in_loop(storage::CouchDbStorage::connect(couch.url(), db));
  const double elapsed = ms_since(start);
  const double cpu = cpu_ms() - cpu_start;
  if (!storage) {
    fmt::print("enrollment load failed: {}\n", storage.error().message());
    return;
  }
  const long after = rss_kib();
  malloc_trim(0);
  const long trimmed = rss_kib();
  auto count = *testing::run_in_loop((*storage)->count());
  fmt::print("enrollment load: {} documents with templates from PouchDB Server in {:.1f} ms"
             " ({:.1f} ms CPU in this process; the rest is PouchDB answering)\n",
             count, elapsed, cpu);
  fmt::print("  resident memory above the process before the load: {:.2f} MiB ({:.2f} MiB after malloc_trim)"
             " [target < 8 MB]\n",
             (after - before) / 1024.0, (trimmed - before) / 1024.0);
  fmt::print("  resident memory above the empty process: {:.2f} MiB (the test fixture's own allocations included)\n",
             (after - empty_kib) / 1024.0);
}

void template_list() {
  constexpr int kDocs = 10000;
  json docs = json::array();
  for (int i = 0; i < kDocs; ++i) {
    const Bytes t = testing::sample_template(static_cast<std::uint8_t>(i));
    json doc = {{"_id", fmt::format("user-{:05}", i)}, {"_rev", "1-0123456789abcdef0123456789abcdef"}};
    switch (i % 3) {
      case 0:
        doc["template"] = testing::b64(t);
        doc["format"] = "raw";
        break;
      case 1:
        doc["template"] = testing::b64(testing::pickle_of(testing::data_packet(t), testing::PickleOpcode::BinBytes));
        break;
      default:
        doc["template"] =
            testing::b64(testing::pickle_of(testing::data_packet(t), testing::PickleOpcode::EightByteLength));
        doc["format"] = nullptr;
        break;
    }
    doc["enabled"] = true;
    docs.push_back(std::move(doc));
  }
  const auto answer = std::make_shared<const std::string>(json{{"docs", docs}, {"bookmark", "nil"}}.dump());
  docs = json();

  testing::HttpPeer peer;
  peer.set_handler([&answer](const testing::PeerRequest& r) -> std::optional<testing::PeerResponse> {
    if (r.method == "PUT") return testing::PeerResponse::json(412, "{}");
    return testing::PeerResponse::json_shared(200, answer);
  });
  auto store = testing::run_in_loop(template_store::CouchDbTemplateStore::connect(peer.url(), "user_templates"));
  if (!store) {
    fmt::print("template store connect failed: {}\n", store.error().message());
    return;
  }

  // The first call starts from memory the process never touched (as the
  // first sync after start-up does); the later ones reuse what the allocator
  // kept, as repeated syncs do.
  constexpr int kRuns = 5;
  std::vector<double> times;
  std::vector<double> cpu_times;
  double cold = 0;
  double cold_cpu = 0;
  long peak_growth = 0;
  std::size_t listed = 0;
  for (int run = 0; run <= kRuns; ++run) {
    if (run == 0) {
      malloc_trim(0);
      reset_peak();
    }
    const long base = rss_kib();
    auto start = Clock::now();
    const double cpu_start = cpu_ms();
    auto result = testing::run_in_loop((*store)->list());
    const double elapsed = ms_since(start);
    const double cpu = cpu_ms() - cpu_start;
    if (run == 0) {
      cold = elapsed;
      cold_cpu = cpu;
      peak_growth = peak_kib() - base;
    } else {
      times.push_back(elapsed);
      cpu_times.push_back(cpu);
    }
    listed = result ? result->size() : 0;
  }
  // The same answer fetched by a bare client: what the transfer alone costs.
  auto client = *couchdb::HttpClient::create();
  std::vector<double> transfer;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    auto fetched = testing::run_in_loop(client->request(couchdb::Method::Post, peer.url() + "/user_templates/_find",
                                                        std::string("{}")));
    transfer.push_back(ms_since(start));
  }
  std::sort(transfer.begin(), transfer.end());
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  const double median = times[kRuns / 2];
  const double median_cpu = cpu_times[kRuns / 2];
  const double median_transfer = transfer[kRuns / 2];
  const double mb = answer->size() / 1e6;
  fmt::print("template list: {} of {} documents (1/3 raw, 2/3 legacy pickles), answer {:.2f} MB of JSON\n", listed,
             kDocs, mb);
  fmt::print("  first call {:.1f} ms = {:.0f} MB/s; later calls median {:.1f} ms (best {:.1f} ms) = {:.0f} MB/s"
             " [target >= 50 MB/s]\n",
             cold, mb / (cold / 1000.0), median, times.front(), mb / (median / 1000.0));
  fmt::print("  CPU time: first call {:.1f} ms = {:.0f} MB/s; later calls median {:.1f} ms = {:.0f} MB/s\n", cold_cpu,
             mb / (cold_cpu / 1000.0), median_cpu, mb / (median_cpu / 1000.0));
  fmt::print("  of which the loopback transfer alone takes {:.1f} ms (median of {} bare requests)\n", median_transfer,
             kRuns);
  fmt::print("  peak resident memory of the first call above its start: {:.2f} MiB\n", peak_growth / 1024.0);
}

}  // namespace

int main() {
  // The figures, not the service's own info lines.
  log::set_filter(*log::Filter::parse("warn"));
  const long empty = rss_kib();
  fmt::print("empty process: {:.2f} MiB resident\n", empty / 1024.0);
  enrollment_load(empty);
  template_list();
  return 0;
}
