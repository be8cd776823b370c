// The template watcher against a scripted HTTP peer (for answers PouchDB
// cannot be made to give) and against PouchDB Server for real changes. A small
// stand-in dispatcher behind a real DispatcherHandle counts the syncs asked for.

#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatcher/handle.hpp"
#include "support/http_peer.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"
#include "support/row_names.hpp"
#include "watcher/watcher.hpp"

namespace whorlnode::testing {
namespace {

using namespace std::chrono_literals;
using dispatcher::Answer;
using dispatcher::DispatcherError;
using watcher::WatcherTiming;
using Clock = std::chrono::steady_clock;

// ---- pure parts -------------------------------------------------------------------

struct ParseCase {
  const char* name;
  const char* body;
  std::optional<std::size_t> count;  // none: the body must be refused
  const char* last_seq;
};

class ChangesParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ChangesParse, ReadsResultsAndLastSeq) {
  const auto& c = GetParam();
  auto parsed = watcher::parse_changes_response(c.body);
  if (!c.count) {
    EXPECT_FALSE(parsed) << parsed->last_seq;
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->result_count, *c.count);
  EXPECT_EQ(parsed->last_seq, c.last_seq);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ChangesParse,
    ::testing::Values(
        ParseCase{"couchdb_string_seq", R"({"results":[{"id":"a"},{"id":"b"}],"last_seq":"7-g1AAAA","pending":0})", 2,
                  "7-g1AAAA"},
        ParseCase{"pouchdb_number_seq", R"({"results":[],"last_seq":42})", 0, "42"},
        ParseCase{"large_number_seq", R"({"results":[1],"last_seq":18446744073709551615})", 1, "18446744073709551615"},
        ParseCase{"fractional_seq", R"({"results":[],"last_seq":4.5})", std::nullopt, ""},
        ParseCase{"null_seq", R"({"results":[],"last_seq":null})", std::nullopt, ""},
        ParseCase{"missing_seq", R"({"results":[]})", std::nullopt, ""},
        ParseCase{"missing_results", R"({"last_seq":"1"})", std::nullopt, ""},
        ParseCase{"results_not_array", R"({"results":{},"last_seq":"1"})", std::nullopt, ""},
        ParseCase{"duplicate_member", R"({"results":[],"last_seq":"1","last_seq":"2"})", std::nullopt, ""},
        ParseCase{"not_json", "<html>", std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangesPollUrl, EncodesTheSequence) {
  EXPECT_EQ(watcher::changes_poll_url("http://h:5984/tpl", "now", 30000),
            "http://h:5984/tpl/_changes?feed=longpoll&since=now&timeout=30000");
  EXPECT_EQ(watcher::changes_poll_url("http://h:5984/tpl", "12-g1A+b/c=&x", 30000),
            "http://h:5984/tpl/_changes?feed=longpoll&since=12-g1A%2Bb%2Fc%3D%26x&timeout=30000");
}

TEST(WatcherBackoff, DoublesUpToTheCap) {
  const WatcherTiming timing;
  std::vector<long> seen;
  auto pause = timing.initial_backoff;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(static_cast<long>(pause.count() / 1000));
    pause = watcher::next_backoff(pause, timing);
  }
  EXPECT_EQ(seen, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
}

// ---- the running watcher ------------------------------------------------------------

// Answers SyncFromStorage requests like the dispatcher would, counting them.
struct StandInDispatcher {
  std::size_t syncs = 0;
  std::deque<Answer> scripted;   // the first answers, in order
  std::optional<Answer> answer;  // then this; none: SyncComplete with total 0
  bool hold = false;             // keep the answer back until release()
  std::vector<dispatcher::ReplySender> held;
  std::vector<std::optional<std::vector<UserId>>> asked;  // the users each sync named

  void release() {
    for (auto& reply : held) reply.send(dispatcher::reply::SyncComplete{});
    held.clear();
  }
};

asio::awaitable<void> serve(dispatcher::RequestReceiver requests, StandInDispatcher* stand_in) {
  for (;;) {
    auto item = co_await requests.receive();
    if (!item) co_return;
    auto* sync = std::get_if<dispatcher::req::SyncFromStorage>(&item->request);
    if (sync == nullptr) continue;
    ++stand_in->syncs;
    stand_in->asked.push_back(sync->users);
    if (stand_in->hold) {
      stand_in->held.push_back(std::move(item->reply));
      continue;
    }
    if (!stand_in->scripted.empty()) {
      item->reply.send(std::move(stand_in->scripted.front()));
      stand_in->scripted.pop_front();
      continue;
    }
    item->reply.send(stand_in->answer ? *stand_in->answer : Answer(dispatcher::reply::SyncComplete{}));
  }
}

WatcherTiming short_timing() {
  WatcherTiming timing;
  timing.request_timeout = 2000ms;
  timing.initial_backoff = 40ms;
  timing.max_backoff = 320ms;
  timing.debounce = 150ms;
  timing.sync_retry_first = 40ms;
  timing.sync_retry_max = 320ms;
  return timing;
}

class WatcherTest : public ::testing::Test {
 protected:
  asio::io_context io;
  StandInDispatcher stand_in;
  log::Capture logs;
  std::shared_ptr<status::StatusBoard> board = std::make_shared<status::StatusBoard>();
  std::optional<support::TaskCompletion<watcher::WatcherExit>> watcher_task;
  // The dispatcher's events as the watcher sees them.
  std::optional<support::BroadcastSender<dispatcher::DispatcherEvent>> events;
  // Where the templates feed's position is kept, when a test wants to see it.
  std::function<asio::awaitable<bool>(std::string)> save_since;

  // Without `since`, the watcher reads the database's own position first.
  void start(std::string base_url, std::string db, WatcherTiming timing = short_timing(),
             std::optional<std::string> since = std::nullopt) {
    auto executor = io.get_executor();
    auto [requests_tx, requests_rx] = support::make_bounded_queue<dispatcher::QueuedRequest>(executor, 32);
    events.emplace(executor, 64);
    dispatcher::DispatcherHandle handle(executor, std::move(requests_tx), events->subscriber());
    asio::co_spawn(io, serve(std::move(requests_rx), &stand_in), asio::detached);
    watcher::WatcherFeeds feeds;
    feeds.templates_since = std::move(since);
    if (save_since) {
      feeds.save_templates_since = save_since;
      feeds.save_interval = 0ms;
    }
    watcher_task.emplace(watcher::spawn_template_watcher(executor, std::move(base_url), std::move(db),
                                                           std::move(handle), timing, board, std::move(feeds)));
  }

  // Runs the event loop until `done` holds or the time is up.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }
  void run_for(std::chrono::milliseconds span) {
    run_until([] { return false; }, span);
  }

  // Writes a document to `db` every 100 ms until the stand-in was asked for
  // a sync: a change the feed did not see coming is (rightly) not reported.
  bool write_until_synced(PouchDbServer& server, const std::string& db) {
    int written = 0;
    auto next_write = Clock::now();
    return run_until(
        [&] {
          if (stand_in.syncs > 0) return true;
          if (Clock::now() >= next_write) {
            server.put_doc(db, nlohmann::json{{"_id", fmt::format("user{}", written++)}, {"template", ""}});
            next_write = Clock::now() + 100ms;
          }
          return false;
        },
        20s);
  }

  // The poller stops at once; its transfer is aborted in the background and
  // still holds work on the loop until then, so the loop is run dry.
  void TearDown() override {
    if (watcher_task) watcher_task->cancel();
    io.restart();
    io.run_for(5s);
  }
};

class WatcherPeerTest : public WatcherTest {
 protected:
  HttpPeer peer;

  // The scripted feed starts where the reader's checkpoint said: "0".
  void start(std::string base_url, std::string db, WatcherTiming timing = short_timing()) {
    WatcherTest::start(std::move(base_url), std::move(db), timing, "0");
  }

  // A quiet feed: CouchDB ends an idle long-poll with no results.
  static PeerResponse quiet(std::string seq = "0") {
    return PeerResponse::json(200, fmt::format(R"({{"results":[],"last_seq":"{}"}})", seq)).after(30ms);
  }
  static PeerResponse changes(std::size_t n, std::string seq) {
    std::string results;
    for (std::size_t i = 0; i < n; ++i) results += fmt::format("{}{{\"id\":\"u{}\"}}", i ? "," : "", i);
    return PeerResponse::json(200, fmt::format(R"({{"results":[{}],"last_seq":"{}"}})", results, seq));
  }
};

TEST_F(WatcherPeerTest, FollowsTheSequenceAndRedactsCredentials) {
  peer.enqueue(changes(0, "5-g1A+/"));
  peer.enqueue(PeerResponse::json(200, R"({"results":[],"last_seq":6})"));
  peer.set_fallback(quiet("6"));
  const std::string authority = peer.url().substr(std::string("http://").size());

  start("http://admin:s3cret@" + authority + "///", "templates");
  ASSERT_TRUE(run_until([&] { return peer.request_count() >= 3; }));

  const auto lines = peer.request_lines();
  EXPECT_EQ(lines[0], "GET /templates/_changes?feed=longpoll&since=0&timeout=30000");
  EXPECT_EQ(lines[1], "GET /templates/_changes?feed=longpoll&since=5-g1A%2B%2F&timeout=30000");
  EXPECT_EQ(lines[2], "GET /templates/_changes?feed=longpoll&since=6&timeout=30000");
  EXPECT_NE(peer.requests()[0].header("authorization"), "");

  const auto started = fmt::format("template watcher started (polling http://{}/templates/_changes)", authority);
  EXPECT_TRUE(logs.contains(started));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
    for (const auto& field : record.fields) EXPECT_EQ(field.value.find("s3cret"), std::string::npos) << field.value;
  }
  EXPECT_EQ(logs.find("polling _changes").at(0).field("url"),
            fmt::format("http://{}/templates/_changes?feed=longpoll&since=0&timeout=30000", authority));
  EXPECT_EQ(stand_in.syncs, 0u);
}

TEST_F(WatcherPeerTest, NonSuccessAnswersBackOffAndASuccessResetsThePause) {
  // Five failures (pauses 40, 80, 160, 320, 320 ms), one quiet success, one
  // more failure (pause 40 ms again), then quiet polls.
  for (int i = 0; i < 5; ++i) peer.enqueue(PeerResponse::json(404, R"({"error":"not_found","reason":"Database does not exist."})"));
  peer.enqueue(PeerResponse::json(200, R"({"results":[],"last_seq":"3"})"));
  peer.enqueue(PeerResponse::json(500, "oops"));
  peer.set_fallback(quiet("3"));

  start(peer.url(), "templates");
  std::vector<Clock::time_point> arrivals;
  ASSERT_TRUE(run_until([&] {
    while (arrivals.size() < peer.request_count()) arrivals.push_back(Clock::now());
    return arrivals.size() >= 8;
  }));

  auto failed = logs.find("template watcher: _changes request failed");
  ASSERT_GE(failed.size(), 6u);
  EXPECT_EQ(failed[0].level, log::Level::warn);
  EXPECT_EQ(failed[0].field("status"), "404");
  EXPECT_EQ(failed[0].field("body"), R"({"error":"not_found","reason":"Database does not exist."})");
  EXPECT_EQ(failed[5].field("status"), "500");
  EXPECT_EQ(failed[5].field("body"), "oops");

  // Each pause is at least the planned one; after the success the pause is
  // short again rather than the capped one.
  const std::vector<long> planned{40, 80, 160, 320, 320, 0, 40};
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i + 1] - arrivals[i]).count();
    EXPECT_GE(gap, planned[i] - 15) << "pause " << i;
  }
  const auto after_reset = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[7] - arrivals[6]).count();
  EXPECT_LT(after_reset, 300) << "the pause after a success starts over";
}

TEST_F(WatcherPeerTest, TheStatusBoardShowsTheFeedPositionAndFailedPollsInARow) {
  peer.enqueue(PeerResponse::json(404, "{}"));
  peer.enqueue(PeerResponse::json(503, "{}"));
  peer.enqueue(PeerResponse::json(200, R"({"results":[],"last_seq":"7-g1A"})"));
  peer.enqueue(PeerResponse::json(200, R"({"results":[]})").after(150ms));  // unreadable: a failure too
  peer.set_fallback(PeerResponse::json(500, "{}").after(150ms));

  start(peer.url(), "templates");
  EXPECT_FALSE(board->watcher_last_seq);
  ASSERT_TRUE(run_until([&] { return board->watcher_failures == 2; }));
  EXPECT_FALSE(board->watcher_last_seq);
  // A good answer sets the position and ends the run of failures.
  ASSERT_TRUE(run_until([&] { return board->watcher_last_seq == "7-g1A"; }));
  EXPECT_EQ(board->watcher_failures, 0u);
  // Later failures count again from one and keep the last position seen.
  ASSERT_TRUE(run_until([&] { return board->watcher_failures == 2; }));
  EXPECT_EQ(board->watcher_last_seq, "7-g1A");
}

TEST_F(WatcherPeerTest, QuietFeedBeyondTheClientTimeOutIsARequestError) {
  peer.enqueue(PeerResponse::json(200, R"({"results":[],"last_seq":"1"})").after(1500ms));
  peer.set_fallback(quiet("1"));
  auto timing = short_timing();
  timing.request_timeout = 200ms;

  start(peer.url(), "templates", timing);
  ASSERT_TRUE(run_until([&] { return peer.request_count() >= 2; }));

  auto errors = logs.find("template watcher: _changes request error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[0].field("error").value_or("").empty());
  // The failed poll is repeated from the same position.
  EXPECT_EQ(peer.request_lines()[1], "GET /templates/_changes?feed=longpoll&since=0&timeout=30000");
}

// A long poll cut short by the client's own time-out. Only a 2xx answer whose
// body then stopped coming is a quiet feed (polled again at once from the same
// position, at debug); every other cut keeps its warning and its back-off.
struct CutCase {
  const char* name;
  std::function<PeerResponse()> answer;
  const char* warning;  // none: a quiet feed
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class WatcherCutShort : public WatcherPeerTest, public ::testing::WithParamInterface<CutCase> {};

constexpr auto kQuietFeedLine = "template watcher: quiet _changes feed held past the client time-out; polling again";

TEST_P(WatcherCutShort, OnlyAQuietFeedIsPolledAgainAtOnce) {
  const auto& c = GetParam();
  // One ordinary answer moves the position off "now", then two cut polls.
  peer.enqueue(PeerResponse::json(200, R"({"results":[],"last_seq":"7-g1A"})"));
  peer.enqueue(c.answer());
  peer.enqueue(c.answer());
  peer.enqueue(changes(1, "8-g1A"));
  peer.set_fallback(quiet("8-g1A").after(200ms));
  auto timing = short_timing();
  timing.request_timeout = 300ms;
  // Far longer than the test runs: a poll that backs off is not seen again.
  timing.initial_backoff = 60s;
  timing.max_backoff = 60s;

  start(peer.url(), "templates", timing);
  if (c.warning == nullptr) {
    ASSERT_TRUE(run_until([&] { return stand_in.syncs == 1; }));
    const auto lines = peer.request_lines();
    for (std::size_t i = 1; i <= 3; ++i)
      EXPECT_EQ(lines.at(i), "GET /templates/_changes?feed=longpoll&since=7-g1A&timeout=30000") << i;
    const auto quiet_lines = logs.find(kQuietFeedLine);
    ASSERT_EQ(quiet_lines.size(), 2u);
    EXPECT_EQ(quiet_lines[0].level, log::Level::debug);
    EXPECT_EQ(quiet_lines[0].field("since"), "7-g1A");
    for (const auto& record : logs.records()) EXPECT_LT(record.level, log::Level::warn) << record.message;
    return;
  }
  ASSERT_TRUE(run_until([&] { return logs.contains(c.warning); }));
  run_for(1000ms);
  EXPECT_EQ(peer.request_count(), 2u) << "a failed poll backs off";
  EXPECT_EQ(logs.find(c.warning).at(0).level, log::Level::warn);
  EXPECT_FALSE(logs.contains(kQuietFeedLine));
  EXPECT_EQ(stand_in.syncs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WatcherCutShort,
    ::testing::Values(
        CutCase{"ok_status_then_silence", [] { return PeerResponse::stalled(200, "{\"results\":[\n"); }, nullptr},
        CutCase{"error_status_then_silence", [] { return PeerResponse::stalled(500, "{\"error\":"); },
                "template watcher: _changes request failed"},
        CutCase{"ok_status_then_closed", [] { return PeerResponse::truncated(200, "{\"results\":[\n"); },
                "template watcher: failed to parse _changes response"},
        CutCase{"no_status_before_the_time_out",
                [] { return PeerResponse::json(200, R"({"results":[],"last_seq":"9"})").after(1500ms); },
                "template watcher: _changes request error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatcherPeerTest, UnreadableAnswerIsLoggedAndRetried) {
  peer.enqueue(PeerResponse::json(200, R"({"results":[]})"));
  peer.set_fallback(quiet("2"));

  start(peer.url(), "templates");
  ASSERT_TRUE(run_until([&] { return peer.request_count() >= 2; }));

  EXPECT_TRUE(logs.contains("template watcher: failed to parse _changes response"));
  EXPECT_EQ(peer.request_lines()[1], "GET /templates/_changes?feed=longpoll&since=0&timeout=30000");
}

TEST_F(WatcherPeerTest, ABurstOfChangesLeadsToOneSync) {
  peer.enqueue(changes(10, "10"));
  peer.enqueue(changes(1, "11"));
  peer.enqueue(changes(2, "13"));
  peer.set_fallback(quiet("13"));
  auto timing = short_timing();
  timing.debounce = 400ms;

  start(peer.url(), "templates", timing);
  ASSERT_TRUE(run_until([&] { return stand_in.syncs >= 1; }));
  run_for(600ms);

  EXPECT_EQ(stand_in.syncs, 1u);
  auto detected = logs.find("template watcher: 10 change(s) detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].field("count"), "10");
  EXPECT_EQ(logs.find("template watcher: changes detected, triggering sync").size(), 1u);
  auto complete = logs.find("template watcher: sync complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].field("resp"), "SyncComplete { total: 0, failed: [] }");
}

TEST_F(WatcherPeerTest, ChangeDuringASyncLeadsToOneMoreSync) {
  stand_in.hold = true;
  peer.enqueue(changes(1, "1"));
  peer.set_fallback(quiet("1"));

  start(peer.url(), "templates");
  ASSERT_TRUE(run_until([&] { return stand_in.syncs == 1; }));
  // Two more changes arrive while the first sync is still running.
  peer.enqueue(changes(1, "2"));
  peer.enqueue(changes(1, "3"));
  ASSERT_TRUE(run_until([&] { return logs.find("template watcher: 1 change(s) detected").size() >= 3; }));
  run_for(300ms);
  EXPECT_EQ(stand_in.syncs, 1u);

  stand_in.hold = false;
  stand_in.release();
  ASSERT_TRUE(run_until([&] { return stand_in.syncs == 2; }));
  run_for(400ms);
  EXPECT_EQ(stand_in.syncs, 2u);
}

// A change that arrives while another sync uploads is not lost: it waits for
// that sync's end and is asked for again, without a further change.
struct PendingCase {
  const char* name;
  bool announce_end;                    // the running sync reports its last upload
  std::chrono::milliseconds backoff;    // the longest wait without that report
};

class PendingChange : public WatcherPeerTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingChange, IsAskedForAgainOnceTheRunningSyncEnds) {
  const auto& c = GetParam();
  auto timing = short_timing();
  timing.initial_backoff = c.backoff;
  timing.max_backoff = c.backoff;
  stand_in.scripted.push_back(Answer(std::unexpected(DispatcherError::of(DispatcherError::Kind::AlreadySyncing))));
  stand_in.scripted.push_back(Answer(std::unexpected(DispatcherError::of(DispatcherError::Kind::AlreadySyncing))));
  peer.enqueue(changes(1, "1"));
  peer.set_fallback(quiet("1"));

  start(peer.url(), "templates", timing);
  ASSERT_TRUE(run_until([&] { return stand_in.syncs == 1; }));
  if (c.announce_end) {
    run_for(50ms);
    events->send(dispatcher::event::SyncProgress{7, 7});
  }
  ASSERT_TRUE(run_until([&] { return stand_in.syncs == 2; }, 3s));
  if (c.announce_end) {
    events->send(dispatcher::event::SyncProgress{2, 3});
    events->send(dispatcher::event::SyncProgress{3, 3});
  }
  ASSERT_TRUE(run_until([&] { return logs.contains("template watcher: sync complete"); }, 3s));
  EXPECT_EQ(stand_in.syncs, 3u);
  EXPECT_EQ(logs.find("template watcher: a sync is running; change kept for after it").size(), 2u);
  EXPECT_FALSE(logs.contains("template watcher: sync failed"));
}

INSTANTIATE_TEST_SUITE_P(Waits, PendingChange,
                         ::testing::Values(PendingCase{"until_the_sync_reports_its_end", true, 60s},
                                           PendingCase{"or_until_the_backoff_without_a_report", false, 200ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sync that fails does not drop the change: it is asked for again with the
// watcher's back-off until one succeeds, and then no more.
TEST_F(WatcherPeerTest, AFailedSyncIsAskedForAgainUntilItSucceeds) {
  stand_in.scripted.push_back(Answer(std::unexpected(DispatcherError::of(DispatcherError::Kind::Shutdown))));
  stand_in.scripted.push_back(Answer(std::unexpected(DispatcherError::of(DispatcherError::Kind::Shutdown))));
  peer.enqueue(changes(1, "1"));
  peer.set_fallback(quiet("1"));

  start(peer.url(), "templates");
  ASSERT_TRUE(run_until([&] { return logs.contains("template watcher: sync complete"); }));
  run_for(300ms);
  EXPECT_EQ(stand_in.syncs, 3u);
  EXPECT_EQ(logs.find("template watcher: sync failed").size(), 2u);

  peer.enqueue(changes(1, "2"));
  ASSERT_TRUE(run_until([&] { return stand_in.syncs == 4; }));
}

// A sync that left users unfinished is asked for again for them, and the
// feed's position is kept only once a sync has covered every change up to it:
// a restart before then reads those changes again.
TEST_F(WatcherPeerTest, WhatASyncLeftIsAskedForAgainAndThePositionWaitsForIt) {
  stand_in.scripted.push_back(Answer(dispatcher::reply::SyncComplete{2, {}, {"u0"}}));
  std::vector<std::pair<std::string, std::size_t>> saved;  // position, syncs answered by then
  save_since = [&](std::string since) -> asio::awaitable<bool> {
    saved.emplace_back(std::move(since), stand_in.syncs);
    co_return true;
  };
  peer.enqueue(changes(2, "1"));
  peer.set_fallback(quiet("1"));

  start(peer.url(), "templates");
  ASSERT_TRUE(run_until([&] { return !saved.empty(); }));
  ASSERT_EQ(stand_in.asked.size(), 2u);
  EXPECT_EQ(stand_in.asked[1], (std::optional<std::vector<UserId>>{{"u0"}}));
  EXPECT_EQ(saved.front(), (std::pair<std::string, std::size_t>{"1", 2}));
  EXPECT_EQ(logs.find("template watcher: sync left work undone; trying again").size(), 1u);
}

// The sync asked for names the changed users, so the dispatcher plans only them.
TEST_F(WatcherPeerTest, TheSyncNamesTheChangedUsers) {
  peer.enqueue(changes(3, "3"));
  peer.enqueue(PeerResponse::json(200, R"({"results":[{"id":"u1"},{"id":"_design/x"},{"id":"zed"}],"last_seq":"4"})"));
  peer.set_fallback(quiet("4"));
  auto timing = short_timing();
  timing.debounce = 300ms;

  start(peer.url(), "templates", timing);
  ASSERT_TRUE(run_until([&] { return stand_in.syncs >= 1; }));
  ASSERT_EQ(stand_in.asked.size(), 1u);
  EXPECT_EQ(stand_in.asked[0], (std::optional<std::vector<UserId>>{{"u0", "u1", "u2", "zed"}}));
}

// ---- against PouchDB Server ------------------------------------------------------------

TEST_F(WatcherTest, RealChangesTriggerASync) {
  auto& server = PouchDbServer::shared();
  const std::string db = server.fresh_db("templates");
  server.create_db(db);

  start(server.url(), db);
  // PouchDB Server holds a quiet long-poll open and reports sequences as
  // numbers. A change made before the first poll reached the server is
  // (rightly) not reported, so keep changing until one is.
  ASSERT_TRUE(write_until_synced(server, db));
  EXPECT_FALSE(logs.contains("template watcher: failed to parse _changes response"));

  // A later change reported from the numeric sequence triggers the next sync.
  const std::size_t before = stand_in.syncs;
  run_for(300ms);
  server.put_doc(db, nlohmann::json{{"_id", "late"}, {"template", ""}});
  ASSERT_TRUE(run_until([&] { return stand_in.syncs > before; }, 20s));
  const auto polls = logs.find("polling _changes");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_NE(polls.back().field("url").value_or("").find("since=" ), std::string::npos);
  EXPECT_EQ(polls.back().field("url").value_or("").find("since=now"), std::string::npos);
}

TEST_F(WatcherTest, QuietFeedHeldOpenByPouchDbIsNoFault) {
  // PouchDB Server ignores the feed's time-out and keeps a quiet long poll
  // open; the client's own time-out ends each one.
  auto& server = PouchDbServer::shared();
  const std::string db = server.fresh_db("templates");
  server.create_db(db);
  auto timing = short_timing();
  timing.request_timeout = 300ms;
  timing.initial_backoff = 60s;
  timing.max_backoff = 60s;

  start(server.url(), db, timing);
  ASSERT_TRUE(run_until([&] { return logs.find(kQuietFeedLine).size() >= 3; }, 20s));
  for (const auto& record : logs.records()) EXPECT_LT(record.level, log::Level::warn) << record.message;

  // The feed still reports changes afterwards. A change made between two
  // polls from "now" is not reported, so keep changing until one is.
  ASSERT_TRUE(write_until_synced(server, db));
}

}  // namespace
}  // namespace whorlnode::testing
