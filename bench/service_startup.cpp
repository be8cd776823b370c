// Start-up time of the built service with 3,000 enrollments and 3,000
// templates in CouchDB, and its resident memory after start-up and after
// 10,000 requests. Prints its figures.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/mosquitto_client.hpp"
#include "support/service_world.hpp"

using namespace std::chrono;
using namespace whorlnode;
using namespace whorlnode::testing;
using nlohmann::json;

namespace {

// Scans the status file for its VmRSS line. The prefix is six characters long, so substr(6) leaves
// the padded number, and stol skips the padding and stops at the unit: "VmRSS:   5120 kB" gives
// 5120. The result is -1 when the file cannot be opened or has no such line.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The steady clock is used because a change of the system time during a run cannot distort the
// interval.
double seconds_since(steady_clock::time_point t) { return duration<double>(steady_clock::now() - t).count(); }

}  // namespace

int main() {
  constexpr int kUsers = 3000;
  constexpr int kRequests = 10000;
  ServiceWorld world({.tag = "bench-startup"});
  auto& couch = world.couch;
  auto& broker = world.broker;

  // User i takes slot i, so the slots run from 0 to 2999 without gaps or duplicates.
  std::vector<Enrolled> enrolled;
  std::vector<json> users;
  for (int i = 0; i < kUsers; ++i) {
    std::string user = "user-" + std::to_string(i);
    enrolled.push_back({user, static_cast<SlotPosition>(i)});  // the reader is already in agreement
    users.push_back(user_doc(user, {.name = "User " + std::to_string(i)}));
  }
  world.seed_enrolled(enrolled);
  couch.put_docs(world.users_db, users);

  // What CouchDB alone takes to answer the two big queries of start-up.
  auto t0 = steady_clock::now();
  // The answers are discarded, as only the time counts. Both limits lie above the 3000 seeded
  // enrollments and templates, so neither query is cut short.
  couch.raw("POST", "/" + world.enroll_db + "/_find",
            R"({"selector":{"$or":[{"type":"enrollment"},{"n":{"$exists":true}}]},"limit":6000})");
  couch.raw("POST", "/" + world.templates_db + "/_find", R"({"selector":{"_id":{"$gt":null}},"limit":10000})");
  double couch_seconds = seconds_since(t0);

  // Taken before the process is launched, so launching counts towards both the start-up and the
  // audit figure, and the audit figure includes the start-up.
  auto start = steady_clock::now();
  auto service = world.start(world.env().set(app::env::kReconcileOnStartup, "true"));
  if (!service->wait_serving(seconds(60))) {
    std::fprintf(stderr, "service did not start:\n%s\n", service->output().c_str());
    return 1;
  }
  double startup_seconds = seconds_since(start);
  // Memory is read once the start-up audit of the reader has finished.
  service->wait_for_line(kStartupAuditLine, seconds(120));
  double audit_seconds = seconds_since(start);
  std::this_thread::sleep_for(milliseconds(500));
  long rss_start = rss_kib(service->process().pid());

  MqttTestClient client(broker.port(), "bench-client");
  client.subscribe("/whorlnode/v2/reply/#");
  // Warm-up, so that lazily grown buffers are not counted as growth.
  for (int i = 0; i < 200; ++i) {
    // Warm-up uses reply topic w and the measured loop b, so a late warm-up reply cannot pass for
    // a measured one.
    client.publish("/whorlnode/v2/request/w", R"({"command":"ping"})");
    client.wait_for("/whorlnode/v2/reply/w", seconds(10));
  }
  // Growth is counted from this reading, not from rss_start.
  long rss_warm = rss_kib(service->process().pid());
  auto t1 = steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    // Even i asks for a free slot and odd i pings, 5000 of each. The next request waits for this
    // reply, so the rate printed below is that of one request at a time.
    client.publish("/whorlnode/v2/request/b", i % 2 ? R"({"command":"ping"})" : R"({"command":"find_free_slot"})");
    if (!client.wait_for("/whorlnode/v2/reply/b", seconds(10))) {
      std::fprintf(stderr, "request %d got no reply\n", i);
      return 1;
    }
    // Runs after requests 1000, 2000 and so on up to 10000, when no reply is outstanding.
    if (i % 1000 == 999) client.clear();
  }
  double request_seconds = seconds_since(t1);
  std::this_thread::sleep_for(milliseconds(500));
  long rss_end = rss_kib(service->process().pid());

  std::printf("service start-up with %d enrollments and %d templates\n", kUsers, kUsers);
  std::printf("  process start -> \"subscribed\" line:     %.3f s\n", startup_seconds);
  std::printf("  CouchDB alone answering both queries:    %.3f s\n", couch_seconds);
  // With 2.5 s to the subscribed line and 0.8 s for the queries, this prints 1.7 s.
  std::printf("  start-up beyond CouchDB's answer time:   %.3f s  (target < 3 s)\n", startup_seconds - couch_seconds);
  std::printf("  start-up reconcile (3000-slot audit) done: %.3f s after start\n", audit_seconds);
  std::printf("resident memory\n");
  std::printf("  after start-up:                          %ld KiB\n", rss_start);
  std::printf("  after 200 warm-up requests:              %ld KiB\n", rss_warm);
  std::printf("  after %d more requests (%.1f s, %.0f/s): %ld KiB\n", kRequests, request_seconds,
              kRequests / request_seconds, rss_end);
  std::printf("  growth over the %d requests:            %ld KiB  (target < 1024 KiB)\n", kRequests,
              rss_end - rss_warm);
  // The targets are only printed; missing one does not change the exit status.
  service->process().signal(SIGINT);
  service->wait_exit(seconds(10));
  return 0;
}
