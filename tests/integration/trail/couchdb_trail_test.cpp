// The access trail's writer against PouchDB Server: what it writes, how it
// rides out an outage and a kill, and what a full spool gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "support/couch_fault_proxy.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"
#include "couchdb/http_client.hpp"
#include "ctl/trail.hpp"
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
    return open_with(trail::TrailSettings{url, db, "cabinet-7", dir / "trail.spool", spool_max, {}});
  }
  std::shared_ptr<trail::CouchDbTrail> open_with(trail::TrailSettings settings) {
    auto t = trail::CouchDbTrail::open(std::move(settings), timing);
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
  const auto one = trail::access_document(numbered(10), "cabinet-7", "0a1b2c3d", 10).size() + 1;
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

// CouchDB answers, but will not make the trail's database (CouchDB says 400
// "illegal_database_name" to a name such as "AccessTrail"; PouchDB Server
// takes any name, so the proxy answers for it). The writer keeps trying
// (someone may fix it), says it in one ERROR line naming the database and
// CouchDB's reason, and in its stats.
TEST_F(TrailTest, DatabaseCouchDbRefusesIsOneErrorLineAndTheStatsError) {
  log::Capture logs;
  CouchFaultProxy proxy(couch.url());
  proxy.set_hook([this](const PeerRequest& request) {
    HookedRequest decision;
    if (request.line() == "PUT /" + db) decision.status = 400;
    return decision;
  });
  auto writer = open(proxy.url());
  writer->record(numbered(1));
  const std::string refused = "access trail: CouchDB refuses the trail database; nothing is written until it takes it";
  ASSERT_TRUE(run_until([&] { return logs.contains(refused); }));
  run_until([] { return false; }, 400ms);  // many retries at 20-100 ms
  const auto said = logs.find(refused);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].level, log::Level::error);
  EXPECT_EQ(said[0].field("db"), db);
  EXPECT_EQ(said[0].field("reason"), "internal_server_error: injected");
  EXPECT_EQ(writer->stats().error, "internal_server_error: injected");
  EXPECT_EQ(writer->stats().waiting, 1u);
  EXPECT_FALSE(logs.contains("access trail ready"));

}

// Two readers left with the default name write the same millisecond: each
// event keeps its own document.
TEST_F(TrailTest, TwoReadersUnderOneNameInOneMillisecondBothWrite) {
  const auto at = std::chrono::system_clock::now();
  std::vector<std::shared_ptr<trail::CouchDbTrail>> writers;
  for (const char* spool : {"one.spool", "two.spool"})
    writers.push_back(open_with(trail::TrailSettings{couch.url(), db, "corva-whorlnode", dir / spool, trail::kDefaultSpoolMax, {}}));
  for (int i = 0; i < 2; ++i) {
    auto e = numbered(i + 1);
    e.at = at;
    writers[i]->record(e);
  }
  for (const auto& w : writers)
    ASSERT_TRUE(run_until([&] { return w->stats().waiting == 0 && w->stats().last_write; }));
  auto written = users();
  std::sort(written.begin(), written.end());  // the same millisecond: ids alone order them
  EXPECT_EQ(written, (std::vector<std::string>{"u1", "u2"}));
}

// An id already taken by a different event (here: two starts whose run ids
// meet, as a clock set back after a restart could make the rest of the id
// meet): the event is written under a new id, not taken for written. A replay
// of both spools afterwards, as after a kill, writes nothing twice.
TEST_F(TrailTest, IdTakenByAnotherEventIsWrittenUnderANewOneAndReplaysStayOnce) {
  log::Capture logs;
  const auto at = std::chrono::system_clock::now();
  std::vector<std::string> lines;
  for (int i = 1; i <= 2; ++i) {
    auto e = numbered(i);
    e.at = at;
    lines.push_back(trail::access_document(e, "cabinet-7", "feedf00d", 1));
    auto writer = open_with(trail::TrailSettings{couch.url(), db, "cabinet-7", dir / "trail.spool",
                                                 trail::kDefaultSpoolMax, "feedf00d"});
    writer->record(e);
    ASSERT_TRUE(run_until([&] { return writer->stats().waiting == 0 && writer->stats().last_write; }));
    EXPECT_EQ(writer->stats().dropped, 0u);
  }
  EXPECT_EQ(users(), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(logs.find("access trail: an event's id is taken by another event; it is written under a new one").size(),
            1u);

  {
    std::ofstream replay(dir / "trail.spool");
    for (const auto& line : lines) replay << line << '\n';
  }
  auto writer = open(couch.url());
  EXPECT_EQ(writer->stats().waiting, 2u);
  ASSERT_TRUE(run_until([&] { return writer->stats().waiting == 0 && lines_of(dir / "trail.spool").empty(); }));
  EXPECT_EQ(users(), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(writer->stats().dropped, 0u);
}

// A validation function refuses one document: that event is given up,
// counted and said with CouchDB's reason; the others are written.
TEST_F(TrailTest, DocumentCouchDbForbidsIsDroppedCountedAndSaid) {
  log::Capture logs;
  couch.create_db(db);
  couch.put_doc(db, json{{"_id", "_design/guard"},
                         {"validate_doc_update", "function (doc) { if (doc.user_id === 'mallory') "
                                                 "throw({forbidden: 'mallory is not recorded here'}); }"}});
  auto writer = open(couch.url());
  writer->record(numbered(1));
  auto mallory = numbered(2);
  mallory.user_id = "mallory";
  writer->record(mallory);
  writer->record(numbered(3));
  ASSERT_TRUE(run_until([&] { return writer->stats().waiting == 0 && writer->stats().last_write; }));
  EXPECT_EQ(users(), (std::vector<std::string>{"u1", "u3"}));
  EXPECT_EQ(writer->stats().dropped, 1u);
  const auto said = logs.find("access trail: CouchDB refused an event; it is dropped");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].field("reason").value_or("").find("forbidden"), std::string::npos)
      << said[0].field("reason").value_or("");
  EXPECT_FALSE(writer->stats().error);
}

// The disk refuses the spool (its folder is gone) while events keep coming:
// they wait in memory, and the whole spool is written once the disk takes it
// again, not tried again for every group of events.
TEST_F(TrailTest, SpoolDiskRefusingIsRewrittenOnceWhenItIsBack) {
  timing.retry_first = 1s;
  timing.retry_max = 1s;
  CouchFaultProxy proxy(couch.url());
  proxy.set_away(true);
  const auto folder = dir / "gone";
  auto writer = open_with(trail::TrailSettings{proxy.url(), db, "cabinet-7", folder / "trail.spool", trail::kDefaultSpoolMax, {}});
  writer->record(numbered(1));
  ASSERT_TRUE(run_until([&] { return writer->stats().spool_error.has_value(); }));
  for (int i = 2; i <= 8; ++i) {
    writer->record(numbered(i));
    std::this_thread::sleep_for(40ms);  // a group each
  }
  EXPECT_EQ(writer->stats().spool_rewrites, 0u);
  EXPECT_EQ(writer->stats().waiting, 8u);
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(run_until([&] { return !writer->stats().spool_error; }, 5s));
  EXPECT_EQ(lines_of(folder / "trail.spool").size(), 8u);
  writer->record(numbered(9));
  ASSERT_TRUE(run_until([&] { return lines_of(folder / "trail.spool").size() == 9; }));
  EXPECT_EQ(writer->stats().spool_rewrites, 1u);
}

// `whorlnode-ctl trail` against a CouchDB that checks passwords: the user
// from the URL, the password from a file; a password in the URL works too,
// with a warning; a wrong or unreadable one is a clear failure.
TEST_F(TrailTest, CtlReadsAGuardedTrailWithAPasswordFile) {
  const std::string password = "trail-Pa55-" + std::to_string(::getpid());
  PouchDbServer guarded(PouchDbServer::Options{std::make_pair(std::string("admin"), password)});
  {
    auto writer = open_with(trail::TrailSettings{guarded.url_with_credentials(), db, "cabinet-7", dir / "trail.spool", trail::kDefaultSpoolMax, {}});
    writer->record(numbered(1));
    ASSERT_TRUE(run_until([&] { return writer->stats().waiting == 0 && writer->stats().last_write; }));
  }
  auto write = [&](const std::string& name, const std::string& text) {
    const auto path = (dir / name).string();
    std::ofstream(path) << text;
    return path;
  };
  const std::string user_url = "http://admin@127.0.0.1:" + std::to_string(guarded.port());
  const std::string pw_url = "http://admin:" + password + "@127.0.0.1:" + std::to_string(guarded.port());
  struct Case {
    std::string name, url;
    std::optional<std::string> password_file;
    int status;
    std::string out, err;  // what they contain ("" for err: nothing at all)
  };
  const std::vector<Case> cases = {
      {"file", user_url, write("right.pw", password + "\n"), 0, "cabinet-7  identified  u1  slot 1", ""},
      {"wrong", user_url, write("wrong.pw", "nope\n"), 2, "", "401"},
      {"unreadable", user_url, (dir / "missing.pw").string(), 2, "", "--password-file: cannot read"},
      {"in the URL", pw_url, {}, 0, "cabinet-7  identified  u1  slot 1",
       "warning: the CouchDB URL holds a password, which other users of this machine can see"},
  };
  for (const auto& c : cases) {
    ctl::TrailQuery q;
    q.couchdb_url = c.url;
    q.db = db;
    q.password_file = c.password_file;
    char* out_text = nullptr;
    char* err_text = nullptr;
    std::size_t out_size = 0, err_size = 0;
    std::FILE* out = ::open_memstream(&out_text, &out_size);
    std::FILE* err = ::open_memstream(&err_text, &err_size);
    const int status = ctl::run_trail(q, out, err);
    std::fclose(out);
    std::fclose(err);
    const std::string printed(out_text, out_size), said(err_text, err_size);
    std::free(out_text);
    std::free(err_text);
    couchdb::set_connection_defaults({});  // the next case starts bare
    EXPECT_EQ(status, c.status) << c.name << ": " << said;
    if (!c.out.empty()) {
      EXPECT_NE(printed.find(c.out), std::string::npos) << c.name << ": " << printed;
    }
    if (c.err.empty()) {
      EXPECT_EQ(said, "") << c.name;
    } else {
      EXPECT_NE(said.find(c.err), std::string::npos) << c.name << ": " << said;
    }
    EXPECT_EQ(said.find(password), std::string::npos) << c.name << ": " << said;
  }
}

}  // namespace
