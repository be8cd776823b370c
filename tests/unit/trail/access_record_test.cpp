// Which outcomes the access trail records and with what members, and the
// document each becomes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctl/trail.hpp"
#include "dispatcher/access_record.hpp"
#include "trail/access_doc.hpp"

using namespace whorlnode;
using namespace whorlnode::dispatcher;
using nlohmann::json;

namespace {

using Kind = DispatcherError::Kind;

Answer fails(Kind kind) { return std::unexpected(DispatcherError::of(kind)); }
Answer refused_by(resolver::ResolverError e) { return std::unexpected(DispatcherError::from(std::move(e))); }

// 2026-12-15T08:54:31.207Z
const auto kAt = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{8} +
                 std::chrono::minutes{54} + std::chrono::seconds{31} + std::chrono::milliseconds{207};

// The document of the event an outcome leaves, without _id; null for none.
json recorded(const Request& request, const Answer& answer,
              std::optional<RequestOrigin> origin = RequestOrigin{RequestOrigin::Via::V2, "r1"}) {
  auto event = access_event_of(request, answer, origin, kAt);
  if (!event) return nullptr;
  auto doc = json::parse(trail::access_document(*event, "cabinet-7", "0a1b2c3d", 3));
  EXPECT_EQ(doc["_id"], "access:cabinet-7:2026-12-15T08:54:31.207Z:0a1b2c3d-00000003");
  EXPECT_EQ(doc["type"], "access");
  EXPECT_EQ(doc["reader"], "cabinet-7");
  EXPECT_EQ(doc["at"], "2026-12-15T08:54:31.207Z");
  EXPECT_TRUE(may_leave_record(request));
  for (const char* key : {"_id", "type", "reader", "at"}) doc.erase(key);
  return doc;
}

TEST(AccessRecord, EachOutcomeLeavesItsEventOrNone) {
  struct Case {
    const char* name;
    Request request;
    Answer answer;
    json expected;
  };
  const json v2 = {{"via", "v2"}, {"request_id", "r1"}};
  auto with = [&v2](json members) {
    members.update(v2);
    return members;
  };
  const std::vector<Case> cases = {
      {"identified", req::IdentifyOnce{}, reply::Identified{"alice", 4},
       with({{"event", "identified"}, {"user_id", "alice"}, {"position", 4}})},
      {"unidentified", req::IdentifyOnce{}, reply::Unidentified{}, with({{"event", "unidentified"}})},
      // Nobody touched the sensor, or the reader failed: nobody was turned away.
      {"identify capture timeout", req::IdentifyOnce{}, fails(Kind::CaptureTimeout), nullptr},
      {"identify driver error", req::IdentifyOnce{}, fails(Kind::Driver), nullptr},
      {"verified", req::VerifyUser{"alice", {}}, reply::Verified{}, with({{"event", "verified"}, {"user_id", "alice"}})},
      {"verify failed", req::VerifyUser{"alice", {}}, fails(Kind::VerifyFailed),
       with({{"event", "verify-failed"}, {"user_id", "alice"}})},
      {"verify last capture", req::VerifyLastCapture{"bob", {}}, reply::Verified{},
       with({{"event", "verified"}, {"user_id", "bob"}})},
      {"stale capture", req::VerifyLastCapture{"bob", {}}, fails(Kind::StaleCapture), nullptr},
      {"verify by badge names the credential", req::VerifyByBadge{"77", "c1", {}}, fails(Kind::VerifyFailed),
       with({{"event", "verify-failed"}, {"user_id", "c1::77"}})},
      {"verify unknown user", req::VerifyUser{"zed", {}}, refused_by(resolver::ResolverError::user_not_found("zed")),
       with({{"event", "refused"}, {"user_id", "zed"}, {"error", "resolve-error"}, {"reason", "user-not-found"}})},
      {"verify disabled user", req::VerifyUser{"ben", {}}, refused_by(resolver::ResolverError::user_disabled("ben")),
       with({{"event", "refused"}, {"user_id", "ben"}, {"error", "resolve-error"}, {"reason", "user-disabled"}})},
      {"verify not enrolled", req::VerifyUser{"cy", {}}, fails(Kind::NotEnrolled),
       with({{"event", "refused"}, {"user_id", "cy"}, {"error", "not-enrolled"}, {"reason", "not-enrolled"}})},
      {"verify with CouchDB down", req::VerifyUser{"alice", {}}, refused_by(resolver::ResolverError::backend("x")),
       nullptr},
      {"enrolled", req::EnrollUser{"alice"}, reply::EnrolledAt{9},
       with({{"event", "enrolled"}, {"user_id", "alice"}, {"position", 9}})},
      {"enrolled by badge", req::EnrollByBadge{"77", "c1"}, reply::EnrolledAt{2},
       with({{"event", "enrolled"}, {"user_id", "c1::77"}, {"position", 2}})},
      {"enroll failed", req::EnrollUser{"alice"}, fails(Kind::NoFreeSlot),
       with({{"event", "enroll-failed"}, {"user_id", "alice"}, {"error", "no-free-slot"}})},
      {"enroll disabled user", req::EnrollUser{"ben"}, refused_by(resolver::ResolverError::user_disabled("ben")),
       with({{"event", "refused"}, {"user_id", "ben"}, {"error", "resolve-error"}, {"reason", "user-disabled"}})},
      {"enroll abandoned", req::EnrollUser{"alice"}, fails(Kind::ReplyCancelled), nullptr},
      {"deleted by slot", req::DeleteByPosition{12}, reply::Ok{}, with({{"event", "deleted"}, {"position", 12}})},
      {"deleted by user", req::DeleteByUser{"alice"}, reply::Ok{}, with({{"event", "deleted"}, {"user_id", "alice"}})},
      {"delete failed leaves nothing", req::DeleteByUser{"alice"}, fails(Kind::NotEnrolled), nullptr},
      {"deleted all", req::DeleteAll{}, reply::Ok{}, with({{"event", "deleted-all"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(recorded(c.request, c.answer), c.expected) << c.name;

  EXPECT_FALSE(may_leave_record(req::Ping{}));
  EXPECT_FALSE(may_leave_record(req::SetLed{true}));
  EXPECT_FALSE(may_leave_record(req::SyncFromStorage{}));
}

TEST(AccessRecord, ViaSaysWhereTheRequestCameFromAndOnlyV2HasARequestId) {
  const Request identify = req::IdentifyOnce{};
  const Answer none = reply::Unidentified{};
  EXPECT_EQ(recorded(identify, none, RequestOrigin{RequestOrigin::Via::Session, "ignored"}),
            (json{{"event", "unidentified"}, {"via", "session"}}));
  EXPECT_EQ(recorded(identify, none, RequestOrigin{RequestOrigin::Via::Legacy, {}}),
            (json{{"event", "unidentified"}, {"via", "legacy"}}));
  // A client's odd bytes in its id cannot lose the event.
  auto doc = recorded(identify, none, RequestOrigin{RequestOrigin::Via::V2, std::string("a\xff") + "b"});
  EXPECT_EQ(doc["request_id"], "a\xEF\xBF\xBD" "b");
}

TEST(AccessDoc, SpoolLinesAreTrailDocumentsOrRefused) {
  trail::AccessEvent e;
  e.event = "deleted-all";
  e.at = kAt;
  const auto line = trail::access_document(e, "r", "0a1b2c3d", 1);
  EXPECT_EQ(trail::spooled_id(line), "access:r:2026-12-15T08:54:31.207Z:0a1b2c3d-00000001");
  EXPECT_FALSE(trail::spooled_id(line.substr(0, line.size() - 3)));  // cut short
  EXPECT_FALSE(trail::spooled_id(R"({"_id":"x","type":"enrollment"})"));
  EXPECT_FALSE(trail::spooled_id(""));
}

// Ids are what keeps two events apart in CouchDB: a run id per start, and a
// successor for a taken id that a replay of the same event finds again.
TEST(AccessDoc, IdsOfDifferentRunsAndTakenIdsDiffer) {
  const auto a = trail::random_run_id(), b = trail::random_run_id();
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  const std::string id = "access:r:2026-12-15T08:54:31.207Z:0a1b2c3d-00000001";
  const auto next = trail::taken_id_successor(id, R"({"user_id":"u1"})");
  EXPECT_TRUE(next.starts_with(id + "~")) << next;
  EXPECT_EQ(next, trail::taken_id_successor(id, R"({"user_id":"u1"})"));
  EXPECT_NE(next, trail::taken_id_successor(id, R"({"user_id":"u2"})"));
  EXPECT_TRUE(trail::same_event(json{{"_id", "x"}, {"_rev", "1-a"}, {"user_id", "u1"}}, json{{"_id", "y"}, {"user_id", "u1"}}));
  EXPECT_FALSE(trail::same_event(json{{"_id", "x"}, {"user_id", "u1"}}, json{{"_id", "x"}, {"user_id", "u2"}}));
  EXPECT_FALSE(trail::same_event(json{{"_id", "x"}}, json(nullptr)));
}

TEST(CtlTrail, QueriesUseTheIndexOfWhatIsAskedNewestFirst) {
  auto parse = [](std::vector<std::string> args) {
    return ctl::parse_trail_command_line(args, std::nullopt, std::string("access"));
  };
  auto by_user = parse({"trail", "--user", "alice", "--since", "2026-12-01", "--limit", "5"});
  ASSERT_TRUE(by_user) << by_user.error();
  EXPECT_EQ(ctl::trail_find_query(*by_user),
            json::parse(R"({"selector":{"type":"access","user_id":"alice","at":{"$gte":"2026-12-01"}},
                            "sort":[{"user_id":"desc"},{"at":"desc"}],"limit":5,"use_index":"access-user-at"})"));
  auto by_reader = parse({"--port", "1", "trail", "--reader", "cabinet-7", "--until", "2027"});
  ASSERT_TRUE(by_reader);
  EXPECT_EQ(ctl::trail_find_query(*by_reader)["use_index"], "access-reader-at");
  EXPECT_EQ(ctl::trail_find_query(*by_reader)["selector"]["at"], json::parse(R"({"$lt":"2027"})"));
  auto everything = parse({"trail"});
  ASSERT_TRUE(everything);
  EXPECT_EQ(ctl::trail_find_query(*everything)["sort"], json::parse(R"([{"at":"desc"}])"));
  EXPECT_EQ(ctl::trail_find_query(*everything)["limit"], 50);

  EXPECT_FALSE(parse({"trail", "--limit", "0"}));
  EXPECT_FALSE(parse({"trail", "--user"}));
  EXPECT_FALSE(parse({"trail", "--frobnicate"}));
  EXPECT_FALSE(ctl::parse_trail_command_line(std::vector<std::string>{"trail"}, std::nullopt, std::nullopt));
  EXPECT_TRUE(ctl::asks_for_trail(std::vector<std::string>{"--host", "trail", "trail"}));
  EXPECT_FALSE(ctl::asks_for_trail(std::vector<std::string>{"--host", "trail", "ping"}));

  EXPECT_EQ(ctl::trail_line(json::parse(
                R"({"at":"2026-12-15T08:54:31.207Z","reader":"cabinet-7","event":"identified","user_id":"alice","position":0})")),
            "2026-12-15T08:54:31.207Z  cabinet-7  identified  alice  slot 0");
}

}  // namespace

// CouchDB access for `trail`: the service's environment names are the
// defaults, the flags win, and a password file needs the URL's user.
TEST(CtlTrail, CouchDbAccessComesFromFlagsOrTheServicesEnvironment) {
  const ctl::TrailEnv env{"https://whorlnode@couch.example:6984", "access", "/etc/w/couch.pw", "/etc/w/ca.crt"};
  struct Case {
    std::vector<std::string> args;
    ctl::TrailEnv env;
    std::optional<std::string> password_file, ca_file, error;
  };
  const std::vector<Case> cases = {
      {{"trail"}, env, "/etc/w/couch.pw", "/etc/w/ca.crt", {}},
      {{"--password-file", "/p", "trail", "--cafile", "/c"}, env, "/p", "/c", {}},
      {{"trail"}, {env.url, env.db, "", ""}, {}, {}, {}},
      {{"trail", "--couchdb", "http://127.0.0.1:5984", "--password-file", "/p"}, env, {}, {},
       "--password-file needs a user name in the CouchDB URL (http://user@host:5984)"},
      {{"trail", "--couchdb", "http://:pw@127.0.0.1:5984"}, env, {}, {},
       "WHORLNODE_COUCHDB_PASSWORD_FILE needs a user name in the CouchDB URL (http://user@host:5984)"},
      {{"trail", "--cafile"}, env, {}, {}, "--cafile needs a value"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ctl::asks_for_trail(c.args));
    auto q = ctl::parse_trail_command_line(c.args, c.env);
    if (c.error) {
      EXPECT_EQ(q ? std::string("(parsed)") : q.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->password_file, c.password_file);
    EXPECT_EQ(q->ca_file, c.ca_file);
  }
  EXPECT_TRUE(ctl::url_has_password("http://u:pw@h:5984/x"));
  EXPECT_TRUE(ctl::url_has_password("u:pw@h"));
  EXPECT_FALSE(ctl::url_has_password("http://u@h:5984"));
  EXPECT_FALSE(ctl::url_has_password("http://h:5984/a:b@c"));
  EXPECT_TRUE(ctl::url_has_user("https://u@h"));
  EXPECT_FALSE(ctl::url_has_user("https://h:6984"));
}
