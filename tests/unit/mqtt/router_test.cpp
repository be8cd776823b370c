/*
 * Checks how answers, events and the status board are turned into lists of topic and payload
 * pairs, without a broker. The route decides the form of an answer: a V2 route gets one JSON reply
 * on a topic ending in its id, while a legacy route gets zero, one or two publications depending
 * on its topic and the answer. Events have no route and may go out in both forms. Payloads are
 * compared as text, so the order of JSON members is part of what is pinned. The last test follows
 * the session mark on the board.
 */
#include "mqtt/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace whorlnode::mqtt {
namespace {

using dispatcher::DispatcherError;
using Kind = DispatcherError::Kind;
namespace reply = dispatcher::reply;
namespace event = dispatcher::event;

// Sends an answer through the V2 route and returns the payload, checking on the way that there is
// exactly one publication and that its topic ends in the given id.
std::string v2_reply(const dispatcher::Answer& a, std::string id = "a1") {
  auto pubs = reply_publications(route::V2{id}, a);
  EXPECT_EQ(pubs.size(), 1u);
  // GoogleTest's fatal assertions need a function returning void, so the count above is only an
  // expectation. This guard keeps the indexing below from running on an empty list.
  if (pubs.empty()) return {};
  EXPECT_EQ(pubs[0].topic, "/whorlnode/v2/reply/" + id);
  return pubs[0].payload;
}

// Sorted members would put "count" ahead of "kind", so these rows fail if the reply is built with
// an ordinary sorted JSON object. A free slot that doesn't exist is written as null rather than
// left out, and failed slots keep their given order, 9 before 3. The template bytes FB FF 00 split
// into the six-bit values 62, 63, 60 and 0, giving "+/8A", which shows that the standard Base64
// alphabet is used and not the URL-safe one.
TEST(V2Reply, ResultObjectsKeepKindFirst) {
  struct Case {
    dispatcher::Reply reply;
    std::string json;
  };
  std::vector<Case> cases = {
      {reply::Ok{}, R"({"ok":true,"result":{"kind":"ok"}})"},
      {reply::Pong{}, R"({"ok":true,"result":{"kind":"pong"}})"},
      {reply::EnrollCount{42}, R"({"ok":true,"result":{"kind":"enroll_count","count":42}})"},
      {reply::FreeSlot{17}, R"({"ok":true,"result":{"kind":"free_slot","position":17}})"},
      {reply::FreeSlot{std::nullopt}, R"({"ok":true,"result":{"kind":"free_slot","position":null}})"},
      {reply::EnrolledAt{2999}, R"({"ok":true,"result":{"kind":"enrolled_at","position":2999}})"},
      {reply::Identified{"u\"1", 7}, R"({"ok":true,"result":{"kind":"identified","user_id":"u\"1","position":7}})"},
      {reply::Unidentified{}, R"({"ok":true,"result":{"kind":"unidentified"}})"},
      {reply::Verified{}, R"({"ok":true,"result":{"kind":"verified"}})"},
      {reply::SyncComplete{12, {9, 3}}, R"({"ok":true,"result":{"kind":"sync_complete","total":12,"failed":[9,3]}})"},
      {reply::SyncComplete{0, {}}, R"({"ok":true,"result":{"kind":"sync_complete","total":0,"failed":[]}})"},
      {reply::Template{5, {0xFB, 0xFF, 0x00}},
       R"({"ok":true,"result":{"kind":"template","position":5,"template_b64":"+/8A"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(v2_reply(c.reply), c.json);
}

TEST(V2Reply, EveryErrorHasItsCodeAndDisplayText) {
  struct Case {
    DispatcherError error;
    std::string code;
  };
  std::vector<Case> cases = {
      {DispatcherError::of(Kind::Shutdown), "dispatcher-shutdown"},
      {DispatcherError::of(Kind::ReplyCancelled), "reply-cancelled"},
      {DispatcherError::from(driver::DriverError::timeout()), "device-error"},
      {DispatcherError::from(storage::StorageError::backend("CouchDB returned 500: x")), "storage-error"},
      {DispatcherError::of(Kind::NoFreeSlot), "no-free-slot"},
      {DispatcherError::of(Kind::NotEnrolled), "not-enrolled"},
      {DispatcherError::of(Kind::UserAlreadyEnrolled), "user-already-enrolled"},
      {DispatcherError::enroll_timeout(2, "release"), "enroll-timeout"},
      {DispatcherError::of(Kind::CaptureTimeout), "capture-timeout"},
      {DispatcherError::of(Kind::VerifyFailed), "verify-failed"},
      {DispatcherError::invalid_security_level(0), "invalid-security-level"},
      {DispatcherError::of(Kind::StaleCapture), "stale-capture"},
      {DispatcherError::of(Kind::AlreadySyncing), "already-syncing"},
      {DispatcherError::bad_finger(3), "bad-finger"},
      {DispatcherError::enroll_failed(2), "enroll-failed"},
      {DispatcherError::duplicate_fingerprint(12, "u9"), "duplicate-fingerprint"},
      {DispatcherError::of(Kind::Resolve), "resolve-error"},
      {DispatcherError::of(Kind::TemplateStore), "template-store-error"},
      {DispatcherError::of(Kind::ModeNotAvailable), "mode-not-available"},
  };
  // Ties the table to a fixed number of rows, so removing one by accident fails. Adding an error
  // means raising this number too.
  ASSERT_EQ(cases.size(), 19u);
  for (const auto& c : cases) {
    auto payload = v2_reply(std::unexpected(c.error));
    // Built with ordered_json to keep "ok" before "error" and "code" before "message". The message
    // comes from the error itself, so the loop checks that it is passed on unchanged, not how it
    // is worded.
    auto expected = nlohmann::ordered_json{{"ok", false},
                                           {"error", nlohmann::ordered_json{{"code", c.code}, {"message", c.error.message()}}}};
    EXPECT_EQ(payload, expected.dump()) << c.code;
  }
  // One reply is also written out in full, so the layout doesn't rest only on JSON built by the
  // test.
  EXPECT_EQ(v2_reply(std::unexpected(DispatcherError::invalid_security_level(0))),
            R"({"ok":false,"error":{"code":"invalid-security-level","message":"security level must be 1..=5, got 0"}})");
}

TEST(V2Reply, EmptyIdAndInvalidRequest) {
  // An empty id is still answered, on the reply topic that ends in a slash.
  EXPECT_EQ(v2_reply(dispatcher::Reply{reply::Pong{}}, ""), R"({"ok":true,"result":{"kind":"pong"}})");
  auto pubs = invalid_request_publications(route::V2{"x"}, "payload is not valid JSON: \"bad\"");
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0], (Publication{"/whorlnode/v2/reply/x",
                                  R"({"ok":false,"error":{"code":"invalid-request","message":"payload is not valid JSON: \"bad\""}})"}));
  // The legacy protocol has no topic for a refused request, so nothing is published.
  EXPECT_TRUE(invalid_request_publications(route::Legacy{"/whorlnode/enroll"}, "r").empty());
}

// By default nlohmann's dump() throws on bytes that aren't valid UTF-8, and then the requester
// would get no answer at all. The check ends before the bad bytes, so how they are replaced is
// left open.
TEST(V2Reply, TextThatIsNotUtf8StillProducesAReply) {
  auto e = DispatcherError::from(storage::StorageError::backend("CouchDB returned 500: \xff\xfe"));
  auto payload = v2_reply(std::unexpected(e));
  EXPECT_TRUE(payload.starts_with(R"({"ok":false,"error":{"code":"storage-error","message":"storage: )")) << payload;
}

// The expected list is compared element by element, so the order of publications counts as well as
// their content. An empty list means that the answer is deliberately silent.
struct LegacyCase {
  std::string topic;
  dispatcher::Answer answer;
  std::vector<Publication> expected;
};

// A reply of the wrong kind for its topic, such as Ok for ping or enroll, publishes nothing. An
// enrolment ends with its result followed by a buzzer command: triple for success, double for
// failure. The sync answer reports success even though slot 1 failed, since the legacy payload has
// no room for failed slots. Errors on the delete topics are plain text, not JSON.
TEST(LegacyReply, ResultTopicsByRouteAndAnswer) {
  auto err = [](DispatcherError e) { return dispatcher::Answer(std::unexpected(std::move(e))); };
  auto ok = [](dispatcher::Reply r) { return dispatcher::Answer(std::move(r)); };
  auto not_enrolled = DispatcherError::of(Kind::NotEnrolled);
  std::vector<LegacyCase> cases = {
      {"/whorlnode/ping", ok(reply::Pong{}), {{"/whorlnode/connected", ""}}},
      {"/whorlnode/ping", ok(reply::Ok{}), {}},
      {"/whorlnode/ping", err(DispatcherError::of(Kind::Shutdown)), {}},
      {"/whorlnode/enroll",
       ok(reply::EnrolledAt{4}),
       {{"/whorlnode/enroll/success", R"({"ok":true})"}, {"pcb-control", "buzzer/triple"}}},
      {"/whorlnode/enroll", ok(reply::Ok{}), {}},
      {"/whorlnode/enroll",
       err(DispatcherError::of(Kind::NoFreeSlot)),
       {{"/whorlnode/enroll/step/error",
         R"j({"code":"no-free-slot","message":"device has no free slots (all 3000 occupied)"})j"},
        {"pcb-control", "buzzer/double"}}},
      {"/whorlnode/add_data", ok(reply::SyncComplete{3, {1}}), {{"/whorlnode/data_sync/success", R"({"ok":true})"}}},
      {"/whorlnode/add_data", err(DispatcherError::of(Kind::AlreadySyncing)), {}},
      {"/whorlnode/delete/all", ok(reply::Ok{}), {{"/whorlnode/delete/all/success", R"({"delete_all":true})"}}},
      {"/whorlnode/delete/all", err(not_enrolled), {{"/whorlnode/delete/all/error", "unknown user or position"}}},
      {"/whorlnode/delete/one", ok(reply::Ok{}), {{"/whorlnode/delete/one/success", ""}}},
      {"/whorlnode/delete/one", err(not_enrolled), {{"/whorlnode/delete/one/error", "unknown user or position"}}},
      {"/whorlnode/verify_user", ok(reply::Verified{}), {}},
      {"/whorlnode/verify_user", err(DispatcherError::of(Kind::VerifyFailed)), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_publications(route::Legacy{c.topic}, c.answer), c.expected) << c.topic;
  }
}

// Here the members are in alphabetical order, unlike in the V2 replies, and some errors add
// details of their own: "attempts" for a bad finger, "step" and "condition" for a time-out. A
// duplicate whose owner isn't known has null in "existing_user", while the message says "unknown".
TEST(LegacyReply, EnrollErrorObjects) {
  struct Case {
    DispatcherError error;
    std::string json;
  };
  std::vector<Case> cases = {
      {DispatcherError::duplicate_fingerprint(12, "u9"),
       R"j({"code":"duplicate-fingerprint","existing_user":"u9","message":"finger is already enrolled at slot 12 (existing user: u9)","position":12})j"},
      {DispatcherError::duplicate_fingerprint(3, std::nullopt),
       R"j({"code":"duplicate-fingerprint","existing_user":null,"message":"finger is already enrolled at slot 3 (existing user: unknown)","position":3})j"},
      {DispatcherError::enroll_timeout(2, "capture (finger kept lifting)"),
       R"j({"code":"enroll-timeout","condition":"capture (finger kept lifting)","message":"enrollment step 2 timed out waiting for capture (finger kept lifting)","step":2})j"},
      {DispatcherError::bad_finger(3),
       R"({"attempts":3,"code":"bad-finger","message":"image quality too poor after 3 attempts"})"},
      {DispatcherError::enroll_failed(1),
       R"({"code":"enroll-failed","message":"device reported enroll-failed on step 1","step":1})"},
      {DispatcherError::of(Kind::UserAlreadyEnrolled),
       R"({"code":"user-already-enrolled","message":"user is already enrolled"})"},
      // The legacy catch-all, also for the retryable capture time-out.
      {DispatcherError::of(Kind::CaptureTimeout),
       R"({"code":"enroll-error","message":"timed out waiting for finger press"})"},
      {DispatcherError::of(Kind::ModeNotAvailable),
       R"({"code":"enroll-error","message":"operation not available in current mode"})"},
  };
  for (const auto& c : cases) {
    auto pubs = reply_publications(route::Legacy{"/whorlnode/enroll"}, std::unexpected(c.error));
    // Fatal because both elements are indexed next. The error object has to come before the buzzer
    // command.
    ASSERT_EQ(pubs.size(), 2u);
    EXPECT_EQ(pubs[0], (Publication{"/whorlnode/enroll/step/error", c.json}));
    EXPECT_EQ(pubs[1], (Publication{"pcb-control", "buzzer/double"}));
  }
}

// The legacy form of an identification depends on the user record. Without a record, an object is
// made from the user id under "rut" and the position. If the record is an object, the position is
// written into it and replaces one already there, so 99 becomes 7. Any other JSON value goes out
// untouched, and a record that is JSON null differs from having none. The V2 form carries only id
// and position in each case. Waiting steps outside 1 to 3 publish nothing in either form, while
// retries, sync progress and fatal errors exist only as V2 events.
TEST(EventRouter, LegacyThenV2WithSortedMembers) {
  struct Case {
    dispatcher::DispatcherEvent event;
    std::vector<Publication> expected;
  };
  std::vector<Case> cases = {
      {event::DeviceConnected{},
       {{"/whorlnode/connected", ""}, {"/whorlnode/v2/event/device_connected", "{}"}}},
      {event::FingerTouched{}, {{"/whorlnode/touched", ""}, {"/whorlnode/v2/event/finger_touched", "{}"}}},
      {event::Identified{"U1", std::nullopt, 7},
       {{"/whorlnode/identified", R"({"user":{"position":7,"rut":"U1"}})"},
        {"/whorlnode/v2/event/identified", R"({"position":7,"user_id":"U1"})"}}},
      {event::Identified{"U1", nlohmann::json{{"name", "A"}, {"position", 99}}, 7},
       {{"/whorlnode/identified", R"({"user":{"name":"A","position":7}})"},
        {"/whorlnode/v2/event/identified", R"({"position":7,"user_id":"U1"})"}}},
      {event::Identified{"U1", nlohmann::json{{"zeta", 1}, {"alpha", true}}, 0},
       {{"/whorlnode/identified", R"({"user":{"alpha":true,"position":0,"zeta":1}})"},
        {"/whorlnode/v2/event/identified", R"({"position":0,"user_id":"U1"})"}}},
      {event::Identified{"U1", nlohmann::json("just text"), 7},
       {{"/whorlnode/identified", R"({"user":"just text"})"},
        {"/whorlnode/v2/event/identified", R"({"position":7,"user_id":"U1"})"}}},
      {event::Identified{"U1", nlohmann::json(nullptr), 7},
       {{"/whorlnode/identified", R"({"user":null})"},
        {"/whorlnode/v2/event/identified", R"({"position":7,"user_id":"U1"})"}}},
      {event::Identified{"U1", nlohmann::json::array({1, 2}), 7},
       {{"/whorlnode/identified", R"({"user":[1,2]})"},
        {"/whorlnode/v2/event/identified", R"({"position":7,"user_id":"U1"})"}}},
      {event::Unidentified{}, {{"/whorlnode/unidentified", ""}, {"/whorlnode/v2/event/unidentified", "{}"}}},
      {event::EnrollWaiting{1}, {{"/whorlnode/enroll/step/1", ""}, {"/whorlnode/v2/event/enroll_waiting", R"({"step":1})"}}},
      {event::EnrollWaiting{2}, {{"/whorlnode/enroll/step/2", ""}, {"/whorlnode/v2/event/enroll_waiting", R"({"step":2})"}}},
      {event::EnrollWaiting{3}, {{"/whorlnode/enroll/step/3", ""}, {"/whorlnode/v2/event/enroll_waiting", R"({"step":3})"}}},
      {event::EnrollWaiting{0}, {}},
      {event::EnrollWaiting{4}, {}},
      {event::EnrollStepComplete{3},
       {{"pcb-control", "buzzer/single"}, {"/whorlnode/v2/event/enroll_step_complete", R"({"step":3})"}}},
      {event::EnrollStepRetrying{1, "bad-finger"},
       {{"/whorlnode/v2/event/enroll_step_retrying", R"({"reason":"bad-finger","step":1})"}}},
      {event::SyncProgress{0, 12}, {{"/whorlnode/v2/event/sync_progress", R"({"done":0,"total":12})"}}},
      {event::Fatal{"driver: timed out"}, {{"/whorlnode/v2/event/fatal", R"({"reason":"driver: timed out"})"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_publications(c.event), c.expected) << dispatcher::debug_string(c.event);
  }
}

TEST(EventRouter, ReasonThatIsNotUtf8DoesNotThrow) {
  // The byte C3 opens a two-byte UTF-8 sequence that never gets its second byte, so this covers a
  // truncated character. An exception from the JSON writer would fail the test before the checks
  // below.
  auto pubs = event_publications(event::Fatal{"bad \xc3"});
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_TRUE(pubs[0].payload.starts_with(R"({"reason":"bad )"));
}

}  // namespace
}  // namespace whorlnode::mqtt

namespace whorlnode::mqtt {
namespace {

// The status answer's members, in order, for a board fresh from start-up and
// one in the middle of things.
TEST(V2Reply, StatusAnswerReadsTheBoard) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1796119200));  // 2026-12-01T10:00:00Z
  // Uptime is measured on the steady clock, so the start is set relative to now. The expected 5
  // holds as long as the answer is rendered within the same second, which is why the loop makes
  // each board just before use instead of storing it in the table.
  auto fresh = [] {
    status::StatusBoard b;
    b.started_at = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    return b;
  };
  // Each case changes a fresh board through its callback, so a row lists only what differs from
  // start-up.
  struct Case {
    std::function<void(status::StatusBoard&)> arrange;
    std::string json;
  };
  // The first row pins what an untouched board shows: unset text is empty, while a missing
  // operation, slot count, last sync or sequence is null. Without a trail source the trail object
  // shrinks to "on" being false. In the last row a failed sync replaces "total" and "failed" with
  // its error text.
  std::vector<Case> cases = {
      {[](status::StatusBoard&) {},
       R"({"ok":true,"result":{"kind":"status","version":"","uptime_s":5,"mode":"","reader":{"path":"","baud":0},)"
       R"("operation":null,"slots":{"recorded":null,"capacity":3000},"enrollment_db":"",)"
       R"("sync":{"running":false,"done":0,"total":0,"last":null},)"
       R"("watcher":{"last_seq":null,"consecutive_failures":0},)"
       R"("broker":{"host":"","port":0,"client_id":"","connected":false},"session":"none","trail":{"on":false}}})"},
      {[&](status::StatusBoard& b) {
         b.version = "1.2.3";
         // Replaces the five seconds set by fresh(). 3725 seconds is 1 h 2 min 5 s, and the answer
         // gives it as a plain number of seconds.
         b.started_at = std::chrono::steady_clock::now() - std::chrono::seconds(3725);
         b.mode = "vord";
         b.reader_path = "/dev/ttyUSB0";
         b.reader_baud = 115200;
         b.enrollment_db = "door_front";
         // The board holds a function for the slot count, not a number. Leaving it unset gives the
         // null seen in the first row.
         b.recorded_slots = [] { return std::uint64_t{12}; };
         b.operation = "enroll_user";
         // Finishing one run before starting the next shows that both are kept: the answer reports
         // 7 of 20 for the running sync, and "last" still describes the earlier run with its 4
         // entries and failed slots 3 and 9.
         b.sync_finished({at, true, 4, {3, 9}, {}});
         b.sync_started(20);
         b.sync_done = 7;
         b.watcher_last_seq = "41-g1AAAA";
         b.watcher_failures = 2;
         b.broker_host = "10.0.0.5";
         b.broker_port = 1883;
         b.broker_client_id = "reader-7";
         b.broker_connected = true;
         b.begin_session(status::Session::Enrolling);
         // The state's values appear in the answer in the order given here: 3 waiting, 512 bytes
         // spooled, 1 dropped, the time of the last write, then two absent errors written as null.
         // The time is captured by value, so the stored function doesn't depend on the enclosing
         // scope.
         b.trail = [at] { return status::TrailState{3, 512, 1, at, std::nullopt, std::nullopt}; };
       },
       R"({"ok":true,"result":{"kind":"status","version":"1.2.3","uptime_s":3725,"mode":"vord",)"
       R"("reader":{"path":"/dev/ttyUSB0","baud":115200},"operation":"enroll_user",)"
       R"("slots":{"recorded":12,"capacity":3000},"enrollment_db":"door_front",)"
       R"("sync":{"running":true,"done":7,"total":20,)"
       R"("last":{"at":"2026-12-01T10:00:00Z","ok":true,"total":4,"failed":[3,9]}},)"
       R"("watcher":{"last_seq":"41-g1AAAA","consecutive_failures":2},)"
       R"("broker":{"host":"10.0.0.5","port":1883,"client_id":"reader-7","connected":true},"session":"enrolling",)"
       R"("trail":{"on":true,"waiting":3,"spooled_bytes":512,"dropped":1,"last_write":"2026-12-01T10:00:00Z",)"
       R"("spool_error":null,"error":null}}})"},
      {[&](status::StatusBoard& b) { b.sync_finished({at, false, 0, {}, "template store: down"}); },
       R"({"ok":true,"result":{"kind":"status","version":"","uptime_s":5,"mode":"","reader":{"path":"","baud":0},)"
       R"("operation":null,"slots":{"recorded":null,"capacity":3000},"enrollment_db":"",)"
       R"("sync":{"running":false,"done":0,"total":0,)"
       R"("last":{"at":"2026-12-01T10:00:00Z","ok":false,"error":"template store: down"}},)"
       R"("watcher":{"last_seq":null,"consecutive_failures":0},)"
       R"("broker":{"host":"","port":0,"client_id":"","connected":false},"session":"none","trail":{"on":false}}})"},
  };
  // Counts by index because the cases have no name and a failure message needs something to
  // identify them.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto board = fresh();
    cases[i].arrange(board);
    auto pubs = status_publications(route::V2{"s1"}, board);
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].topic, "/whorlnode/v2/reply/s1");
    EXPECT_EQ(pubs[0].payload, cases[i].json) << "case " << i;
  }
}

// A session that ends by itself clears the mark only while it is the newest.
TEST(StatusBoard, AnEndedSessionDoesNotClearItsSuccessor) {
  status::StatusBoard b;
  // Each begin_session() returns a mark for that one session, and end_session() needs it to tell
  // which session is ending.
  const auto enrolling = b.begin_session(status::Session::Enrolling);
  // Takes no mark: it clears whichever session is current.
  b.clear_session();  // cancelled for the next one
  const auto identifying = b.begin_session(status::Session::Identifying);
  // The first session reports its end late, after the second has begun. Its mark is no longer the
  // current one, so the call must leave the board alone. Clearing regardless would show no session
  // while identification is still running.
  b.end_session(enrolling);
  EXPECT_EQ(b.session, status::Session::Identifying);
  // The same call with the current mark does clear the board, which shows that the earlier one was
  // ignored because of its mark.
  b.end_session(identifying);
  EXPECT_EQ(b.session, status::Session::None);
}

}  // namespace
}  // namespace whorlnode::mqtt
