// The access trail's writer against PouchDB Server: what it writes, how it
// rides out an outage and a kill, and what a full spool gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "support/couch_fault_proxy.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"
#include "trail/access_doc.hpp"
#include "trail/couchdb_trail.hpp"

using namespace std::chrono_literals;
using namespace whorlnode;
using namespace whorlnode::testing;
using nlohmann::json;

namespace {

trail::AccessEvent numbered(int i) {
  trail::AccessEvent e;
  e.event = "identified";
  e.at = std::chrono::system_clock::now();
  e.user_id = "u" + std::to_string(i);
  e.position = static_cast<SlotPosition>(i);
  e.via = "session";
  return e;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class TrailTest : public ::testing::Test {
 protected:
  PouchDbServer& couch = PouchDbServer::shared();
  std::string db = couch.fresh_db("trail");
  std::filesystem::path dir;
  trail::TrailTiming timing{.retry_first = 20ms, .retry_max = 100ms, .drop_warn_interval = 60s,
                            .request_timeout = 2s, .linger = 5ms};

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("whorlnode-trail-" + std::to_string(::getpid()) + "-" + db);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::shared_ptr<trail::CouchDbTrail> open(const std::string& url, std::uint64_t spool_max = trail::kDefaultSpoolMax) {
    auto t = trail::CouchDbTrail::open(trail::TrailSettings{url, db, "cabinet-7", dir / "trail.spool", spool_max},
                                       timing);
    EXPECT_TRUE(t) << t.error();
    (*t)->start();
    return *t;
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The writer runs on its own thread; the test only watches.
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      if (done()) return true;
    }
    return false;
  }

  // The trail's documents, oldest first.
  std::vector<json> docs() {
    auto all = couch.all_docs(db);
    std::sort(all.begin(), all.end(), [](const json& a, const json& b) {
      return std::pair(a["at"].get<std::string>(), a["_id"].get<std::string>()) <
             std::pair(b["at"].get<std::string>(), b["_id"].get<std::string>());
    });
    return all;
  }
  std::vector<std::string> users() {
    std::vector<std::string> out;
    for (const auto& d : docs()) out.push_back(d.value("user_id", std::string("-")));
    return out;
  }
};

TEST_F(TrailTest, WritesEachEventOnceWithItsMembersAndMakesTheIndexes) {
  auto writer = open(couch.url());
  trail::AccessEvent hit = numbered(0);
  hit.via = "v2";
  hit.request_id = "req-1";
  trail::AccessEvent refused;
  refused.event = "refused";
  refused.at = std::chrono::system_clock::now();
  refused.user_id = "zed";
  refused.error = "resolve-error";
  refused.reason = "user-not-found";
  refused.via = "legacy";
  trail::AccessEvent wiped;
  wiped.event = "deleted-all";
  wiped.at = refused.at;
  wiped.via = "v2";
  wiped.request_id = "";
  writer->record(hit);
  writer->record(refused);
  writer->record(wiped);
  ASSERT_TRUE(run_until([&] { return writer->stats().waiting == 0 && writer->stats().last_write; }));

  auto written = docs();
  ASSERT_EQ(written.size(), 3u);
  for (auto& d : written) {
    EXPECT_EQ(d["type"], "access");
    EXPECT_EQ(d["reader"], "cabinet-7");
    EXPECT_EQ(d["at"].get<std::string>().size(), std::string("2026-12-15T08:54:31.207Z").size());
    d.erase("_rev");
    d.erase("_id");
    d.erase("at");
    d.erase("type");
    d.erase("reader");
  }
  EXPECT_EQ(written[0], (json{{"event", "identified"}, {"via", "v2"}, {"request_id", "req-1"}, {"user_id", "u0"},
                              {"position", 0}}));
  EXPECT_EQ(written[1], (json{{"event", "refused"}, {"via", "legacy"}, {"user_id", "zed"}, {"error", "resolve-error"},
                              {"reason", "user-not-found"}}));
  EXPECT_EQ(written[2], (json{{"event", "deleted-all"}, {"via", "v2"}, {"request_id", ""}}));

  auto indexes = couch.raw("GET", "/" + db + "/_index").json();
  std::vector<std::string> names;
  for (const auto& i : indexes["indexes"]) names.push_back(i["name"]);
  for (const char* wanted : {"access-reader-at", "access-user-at", "access-at"})
    EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted << " in " << indexes.dump();
  // Everything is in CouchDB: the spool empties.
  EXPECT_TRUE(run_until([&] { return std::filesystem::file_size(dir / "trail.spool") == 0; }));
}

// CouchDB away while events happen, the writer killed during the outage
// (its object and loop simply gone, the spool left as it was), CouchDB back,
// a new writer: every event exactly once, in order, also those an earlier
// attempt had written without hearing the answer.
TEST_F(TrailTest, OutageThenKillThenStartWritesEveryEventOnceInOrder) {
  CouchFaultProxy proxy(couch.url());
  {
    auto writer = open(proxy.url());
    writer->record(numbered(1));
    ASSERT_TRUE(run_until([&] { return writer->stats().waiting == 0 && writer->stats().last_write; }));
    proxy.set_away(true);
    for (int i = 2; i <= 6; ++i) writer->record(numbered(i));
    ASSERT_TRUE(run_until([&] {
      return lines_of(dir / "trail.spool").size() == 5 &&
             writer->stats().spooled_bytes == std::filesystem::file_size(dir / "trail.spool");
    }));
    EXPECT_EQ(writer->stats().waiting, 5u);
    // Two of them reached CouchDB, but the answer never came back.
    auto spooled = lines_of(dir / "trail.spool");
    couch.put_docs(db, {json::parse(spooled[0]), json::parse(spooled[1])});
    writer->stop();
    ASSERT_TRUE(run_until([&] { return !writer->running(); }));
  }
  proxy.set_away(false);
  auto writer = open(proxy.url());
  EXPECT_EQ(writer->stats().waiting, 5u);  // the spool's events go first
  writer->record(numbered(7));
  ASSERT_TRUE(run_until([&] { return writer->stats().waiting == 0 && lines_of(dir / "trail.spool").empty(); }))
      << writer->stats().waiting << " waiting, spool " << lines_of(dir / "trail.spool").size() << " lines";
  EXPECT_EQ(users(), (std::vector<std::string>{"u1", "u2", "u3", "u4", "u5", "u6", "u7"}));
}

TEST_F(TrailTest, SpoolPastItsBoundDropsTheOldestAndSaysSo) {
  log::Capture logs;
  CouchFaultProxy proxy(couch.url());
  proxy.set_away(true);
  const auto one = trail::access_document(numbered(10), "cabinet-7", 10).size() + 1;
  const std::uint64_t bound = 20 * one;
  auto writer = open(proxy.url(), bound);
  for (int i = 1; i <= 100; ++i) writer->record(numbered(i));
  ASSERT_TRUE(run_until([&] {
    auto lines = lines_of(dir / "trail.spool");
    return !lines.empty() && lines.back().find("\"u100\"") != std::string::npos;
  }));
  const auto stats = writer->stats();
  EXPECT_GE(stats.dropped, 80u);
  EXPECT_EQ(stats.dropped + stats.waiting, 100u);
  EXPECT_LE(std::filesystem::file_size(dir / "trail.spool"), bound);
  run_until([] { return false; }, 200ms);
  EXPECT_EQ(logs.find("access trail: spool full; oldest events dropped").size(), 1u);

  // What was kept is the newest, and it reaches CouchDB once it is back.
  proxy.set_away(false);
  ASSERT_TRUE(run_until([&] { return writer->stats().waiting == 0; }));
  auto kept = users();
  ASSERT_EQ(kept.size(), stats.waiting);
  EXPECT_EQ(kept.back(), "u100");
  EXPECT_EQ(kept.front(), "u" + std::to_string(101 - stats.waiting));
}

// The disk refuses the spool (here: a file size limit, so that an append is
// cut off in the middle of a line): the writer says so in the log and in its
// stats, keeps every line already spooled intact, writes the whole spool
// again once it can, and from then on a kill loses nothing.
TEST_F(TrailTest, SpoolThatCannotBeWrittenKeepsWhatItHasAndRecovers) {
  log::Capture logs;
  CouchFaultProxy proxy(couch.url());
  proxy.set_away(true);
  const auto spool = dir / "trail.spool";
  {
    auto writer = open(proxy.url());
    for (int i = 1; i <= 3; ++i) writer->record(numbered(i));
    ASSERT_TRUE(run_until([&] { return lines_of(spool).size() == 3; }));
    const auto kept = lines_of(spool);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit unlimited = limit;
    limit.rlim_cur = std::filesystem::file_size(spool) + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    for (int i = 4; i <= 6; ++i) writer->record(numbered(i));
    const bool said = run_until([&] { return writer->stats().spool_error.has_value(); });
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_TRUE(said);
    EXPECT_EQ(logs.find("access trail: cannot write the spool; events wait in memory only until it can be").size(), 1u);
    EXPECT_EQ(writer->stats().waiting, 6u);
    auto now = lines_of(spool);
    ASSERT_GE(now.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + 3), kept);

    // The disk takes writes again: with no new event, the writer retries and
    // the spool holds every waiting event, each line whole.
    ASSERT_TRUE(run_until([&] { return !writer->stats().spool_error && lines_of(spool).size() == 6; }))
        << lines_of(spool).size() << " lines";
    for (const auto& line : lines_of(spool)) EXPECT_TRUE(trail::spooled_id(line)) << line;
    EXPECT_EQ(logs.find("access trail: the spool is written again").size(), 1u);
    writer->record(numbered(7));
    ASSERT_TRUE(run_until([&] { return lines_of(spool).size() == 7; }));
    writer->stop();
    ASSERT_TRUE(run_until([&] { return !writer->running(); }));
  }
  proxy.set_away(false);
  auto writer = open(proxy.url());
  ASSERT_TRUE(run_until([&] { return writer->stats().waiting == 0 && lines_of(spool).empty(); }));
  EXPECT_EQ(users(), (std::vector<std::string>{"u1", "u2", "u3", "u4", "u5", "u6", "u7"}));
}

}  // namespace
