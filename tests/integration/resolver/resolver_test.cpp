// NormalResolver and VordResolver against PouchDB Server, with a scripted peer
// where the exact request or a refused status matters.

#include <gtest/gtest.h>

#include "resolver/couchdb_resolver.hpp"
#include "support/http_peer.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"

namespace whorlnode::resolver {
namespace {

using nlohmann::json;
using testing::HttpPeer;
using testing::PeerResponse;
using testing::PouchDbServer;
using testing::run_in_loop;

// The outcome of a call as one comparable text: "ok ..." or the error message.
std::string outcome(const ResolverResult<ResolvedUser>& r) {
  if (!r) return r.error().message();
  return "ok " + r->user_id + " " + r->name.value_or("<none>");
}
// A disabled user is the answer "no", while a failed read renders as its message. The two stay
// distinct when whole lists of outcomes are compared.
std::string outcome(const ResolverResult<bool>& r) { return r ? (*r ? "yes" : "no") : r.error().message(); }

// GoogleTest builds a new fixture for each test, so SetUp creates and seeds the database and makes
// the resolver again before each test body runs.
class NormalResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    couch.create_db(db);
    // Each document pins one reading rule: a missing "enabled", a null name, the exact spelling of
    // the status, an id that needs escaping, or a member of the wrong type.
    couch.put_docs(db, {
        json{{"_id", "alice"}, {"name", "Alice"}, {"enabled", true}},
        json{{"_id", "bob"}},                                             // no "enabled": enabled
        json{{"_id", "carl"}, {"name", nullptr}, {"status", "Deleted"}},  // only lower case counts
        json{{"_id", "dina"}, {"status", "deleted"}},
        json{{"_id", "emil"}, {"name", "Emil"}, {"enabled", false}},
        json{{"_id", "a/b"}, {"name", "Slash"}},
        json{{"_id", "typed"}, {"enabled", "yes"}},
    });
    auto made = NormalResolver::create(couch.url(), db);
    // A fatal failure here leaves SetUp, and GoogleTest then skips the test body, so a resolver
    // that could not be made is not dereferenced.
    ASSERT_TRUE(made.has_value());
    resolver = *made;
  }
  // Members are initialised in the order they are declared, and the initializer of db calls couch,
  // so couch has to stand first.
  PouchDbServer& couch = PouchDbServer::shared();
  std::string db = couch.fresh_db("users");
  std::shared_ptr<NormalResolver> resolver;
};

TEST_F(NormalResolverTest, ResolveAndIsEnabledFollowTheDocument) {
  // The two expected columns differ on purpose. For a disabled or missing user resolve fails with
  // a message, while is_enabled answers a plain "no". Only a document that cannot be decoded, such
  // as "typed", is an error for both.
  struct Case {
    std::string user;
    std::string resolved;
    std::string enabled;
  } cases[] = {
      {"alice", "ok alice Alice", "yes"},
      {"bob", "ok bob <none>", "yes"},
      {"carl", "ok carl <none>", "yes"},
      {"dina", "user disabled: dina", "no"},
      {"emil", "user disabled: emil", "no"},
      {"a/b", "ok a/b Slash", "yes"},
      {"ghost", "user not found: ghost", "no"},
      {"typed", "resolver backend error: error decoding response body: invalid type for `enabled`: expected a "
                "boolean, found string",
       "resolver backend error: error decoding response body: invalid type for `enabled`: expected a boolean, "
       "found string"},
  };
  // The capture has to exist before the calls that log. The later at(0) checks depend on the order
  // of the cases: dina comes before emil, and alice is the first user to resolve.
  log::Capture capture;
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run_in_loop(resolver->resolve(ByUserId{c.user}))), c.resolved) << c.user;
    EXPECT_EQ(outcome(run_in_loop(resolver->is_enabled(c.user))), c.enabled) << c.user;
  }
  EXPECT_EQ(capture.find("user is disabled/soft-deleted").at(0).field("user_id"), "dina");
  EXPECT_EQ(capture.find("resolved user from users DB").at(0).field("user_id"), "alice");

  // This resolver takes user ids, so a badge input is reported as the wrong kind of input and not
  // as an unknown user.
  auto mismatch = run_in_loop(resolver->resolve(ByBadge{"0042", "acme"}));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, ResolverError::Kind::InputMismatch);
  EXPECT_EQ(mismatch.error().message(), "resolver input mismatch: expected user_id (normal mode)");
}

TEST_F(NormalResolverTest, IsEnabledManyAnswersAsIsEnabledDoesForEachUser) {
  const std::string rev = couch.put_doc(db, json{{"_id", "gone"}, {"name", "Gone"}});
  // CouchDB deletes only against the current revision. The deletion leaves a tombstone, which a
  // single GET reports as 404 but a keyed _all_docs read returns as a row without a document, so
  // the two paths have to map different replies to the same "no".
  ASSERT_EQ(couch.raw("DELETE", "/" + db + "/gone?rev=" + rev).status, 200);
  // The list includes a missing user, an undecodable one and "alice" twice, so the batch has to
  // give one answer per position, repeated keys included.
  const std::vector<UserId> users = {"alice", "bob", "carl", "dina", "emil", "a/b", "ghost", "typed", "gone", "alice"};
  std::vector<std::string> one_by_one;
  for (const auto& user : users) one_by_one.push_back(outcome(run_in_loop(resolver->is_enabled(user))));

  auto together = run_in_loop(resolver->is_enabled_many(users));

  std::vector<std::string> batched;
  for (const auto& answer : together) batched.push_back(outcome(answer));
  // The single reads serve as the reference. The fixed indexes below add absolute answers, since
  // two lists that are wrong in the same way would still be equal.
  EXPECT_EQ(batched, one_by_one);
  EXPECT_EQ(batched[0], "yes");
  EXPECT_EQ(batched[3], "no");  // status "deleted"
  EXPECT_EQ(batched[8], "no");  // a deleted document reads as a missing one
}

TEST_F(NormalResolverTest, FetchUserDocGivesTheWholeDocument) {
  auto doc = run_in_loop(resolver->fetch_user_doc("alice"));
  // The result wraps an optional: the outer level says whether the read worked, the inner one
  // whether the document exists. Both are checked before **doc strips them.
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  EXPECT_EQ((**doc)["name"], "Alice");
  // The seed data has no "_rev". CouchDB adds it, so its presence shows that the stored document
  // comes back with its metadata.
  EXPECT_TRUE((**doc).contains("_rev"));
  // Here a missing document is a successful read with an empty optional, whereas resolve turns the
  // same case into an error.
  EXPECT_EQ(*run_in_loop(resolver->fetch_user_doc("ghost")), std::nullopt);
}

class VordResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    couch.create_db(db);
    // The ids follow "contract::badge" except for "acme", which has no separator. "acme::broken"
    // lacks "badge", so resolving it fails in decoding and not as an unknown badge.
    couch.put_docs(db, {
        json{{"_id", "acme::0042"}, {"badge", "0042"}, {"contract", "acme"}, {"user_id", "u42"}, {"user_name", "Ann"}},
        json{{"_id", "acme::0043"}, {"badge", "0043"}, {"contract", "acme"}, {"enabled", false}},
        json{{"_id", "other::0001"}, {"badge", "0001"}, {"contract", "other"}, {"user_name", nullptr}},
        json{{"_id", "acme"}, {"badge", "-"}, {"contract", "acme"}},
        json{{"_id", "acme::broken"}, {"contract", "acme"}},
    });
    auto made = VordResolver::create(couch.url(), db);
    ASSERT_TRUE(made.has_value());
    resolver = *made;
  }
  PouchDbServer& couch = PouchDbServer::shared();
  std::string db = couch.fresh_db("credentials");
  std::shared_ptr<VordResolver> resolver;
};

// The document id is built from the input: badge "0042" and contract "acme" give "acme::0042".
// That id is also what comes back as user_id; the document's own "user_id", "u42", does not appear
// in the outcome.
TEST_F(VordResolverTest, ResolveReadsTheCredentialOfContractAndBadge) {
  resolver->set_contract("acme");  // not compared with the input's contract
  struct Case {
    ResolveInput input;
    std::string expected;
  } cases[] = {
      {ByBadge{"0042", "acme"}, "ok acme::0042 Ann"},
      {ByBadge{"0043", "acme"}, "ok acme::0043 <none>"},  // "enabled" is not consulted here
      {ByBadge{"0001", "other"}, "ok other::0001 <none>"},
      {ByBadge{"9999", "acme"}, "badge not found: acme::9999"},
      {ByBadge{"broken", "acme"}, "resolver backend error: error decoding response body: missing field `badge`"},
      {ByUserId{"acme::0042"}, "resolver input mismatch: expected badge+contract (vord mode)"},
  };
  log::Capture capture;
  for (const auto& c : cases) EXPECT_EQ(outcome(run_in_loop(resolver->resolve(c.input))), c.expected);
  auto resolved = capture.find("resolved user from credentials DB").at(0);
  EXPECT_EQ(resolved.field("credential_id"), "acme::0042");
  EXPECT_EQ(resolved.field("badge"), "0042");
  EXPECT_EQ(resolved.field("contract"), "acme");
  auto missing = run_in_loop(resolver->resolve(ByBadge{"9999", "acme"}));
  // The table compares messages only, so the kind of a missing badge is checked separately here.
  EXPECT_EQ(missing.error().kind, ResolverError::Kind::BadgeNotFound);
}

// Without a contract the document alone decides. With one, the part of the id before "::" must
// equal it as well: "other::0001" is "yes" without a contract and "no" under "acme".
TEST_F(VordResolverTest, IsEnabledWithAndWithoutAContract) {
  struct Case {
    std::optional<std::string> contract;
    std::string user;
    std::string expected;
  } cases[] = {
      {std::nullopt, "acme::0042", "yes"},  {std::nullopt, "acme::0043", "no"},
      {std::nullopt, "other::0001", "yes"}, {std::nullopt, "acme::9999", "no"},
      {"acme", "acme::0042", "yes"},        {"acme", "other::0001", "no"},
      {"acme", "acme", "yes"},              // no "::": the whole id is the contract part
      {"other", "acme", "no"},
  };
  for (const auto& c : cases) {
    // The rows share one resolver, so each row sets its own contract; std::nullopt clears the one
    // left by the row before.
    resolver->set_contract(c.contract);
    EXPECT_EQ(outcome(run_in_loop(resolver->is_enabled(c.user))), c.expected)
        << c.contract.value_or("<none>") << " " << c.user;
  }
  resolver->set_contract("acme");
  auto doc = run_in_loop(resolver->fetch_user_doc("other::0001"));  // no contract check
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  EXPECT_EQ((**doc)["contract"], "other");
}

TEST_F(VordResolverTest, IsEnabledManyAnswersAsIsEnabledDoesForEachUser) {
  const std::vector<UserId> users = {"acme::0042", "acme::0043", "other::0001", "acme::9999", "acme", "acme::broken"};
  // The comparison runs without a contract and then with "acme". In the second pass "other::0001"
  // turns to "no", so the batch has to apply the contract rule as the single call does.
  for (const std::optional<std::string>& contract : {std::optional<std::string>(), std::optional<std::string>("acme")}) {
    resolver->set_contract(contract);
    std::vector<std::string> one_by_one, batched;
    for (const auto& user : users) one_by_one.push_back(outcome(run_in_loop(resolver->is_enabled(user))));
    for (const auto& answer : run_in_loop(resolver->is_enabled_many(users))) batched.push_back(outcome(answer));
    EXPECT_EQ(batched, one_by_one) << contract.value_or("<none>");
  }
}

TEST(ResolverRules, AMisnamedDatabaseIsMissingForSingleAndBatchedReads) {
  PouchDbServer& couch = PouchDbServer::shared();
  const std::string db = couch.fresh_db("users");  // never created
  // Creating the resolver succeeds although the database does not exist; the absence shows only
  // when something is read.
  auto normal = *NormalResolver::create(couch.url(), db);
  const std::string missing = "database " + db + " does not exist";

  auto one = run_in_loop(normal->is_enabled("alice"));
  auto many = run_in_loop(normal->is_enabled_many({"alice", "bob"}));

  ASSERT_FALSE(one.has_value());
  // CouchDB answers 404 for a missing document and for a missing database alike. The first means
  // "no", as for "ghost" above, but the second has to surface as an error, or a wrong database
  // name would look like a set of disabled users.
  EXPECT_EQ(one.error().kind, ResolverError::Kind::MissingDatabase);
  ASSERT_EQ(many.size(), 2u);
  for (const auto& answer : many) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, ResolverError::Kind::MissingDatabase) << answer.error().message();
    EXPECT_EQ(answer.error().message(), missing);
  }
}

TEST(ResolverRules, IsEnabledManyReadsOneBatchAndAFailedBatchFailsEachOfItsUsers) {
  HttpPeer peer;
  auto normal = *NormalResolver::create(peer.url(), "users");
  auto vord = *VordResolver::create(peer.url(), "credentials");
  vord->set_contract("acme");
  auto outcomes = [](const std::vector<ResolverResult<bool>>& answers) {
    std::vector<std::string> out;
    for (const auto& a : answers) out.push_back(outcome(a));
    return out;
  };

  // One reply is queued for two users, so both refusals below come from the same request.
  peer.enqueue(PeerResponse::json(500, "boom"));
  const std::string refused = "resolver backend error: CouchDB returned 500 Internal Server Error: boom";
  EXPECT_EQ(outcomes(run_in_loop(normal->is_enabled_many({"u1", "u2"}))), (std::vector<std::string>{refused, refused}));

  // One document repeats a member: that user alone fails, with the text a
  // single read gives for the same document.
  peer.enqueue(PeerResponse::json(200, R"({"rows":[{"key":"u1","doc":{"_id":"u1","enabled":false,"enabled":true}},)"
                                       R"({"key":"u2","doc":{"_id":"u2","status":"deleted"}}]})"));
  // The duplicate member spoils u1 alone; u2 is in the same response body and still gets its "no".
  EXPECT_EQ(outcomes(run_in_loop(normal->is_enabled_many({"u1", "u2"}))),
            (std::vector<std::string>{
                "resolver backend error: error decoding response body: duplicate member \"enabled\"", "no"}));

  // Users of another contract are answered without being asked for.
  peer.enqueue(PeerResponse::json(500, "boom"));
  // The answers keep the order of the input although only two of the three users are looked up:
  // "other::1" is decided by its prefix, and the failed batch supplies the other two.
  EXPECT_EQ(outcomes(run_in_loop(vord->is_enabled_many({"other::1", "acme::2", "acme"}))),
            (std::vector<std::string>{"no", refused, refused}));

  auto requests = peer.requests();
  // Three calls with seven users in total made three requests, one for each batch.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].line(), "POST /users/_all_docs?include_docs=true");
  EXPECT_EQ(json::parse(requests[0].body), (json{{"keys", {"u1", "u2"}}}));
  EXPECT_EQ(requests[2].line(), "POST /credentials/_all_docs?include_docs=true");
  // "other::1" is absent from the keys, and the remaining ids keep the order in which they were
  // passed.
  EXPECT_EQ(json::parse(requests[2].body), (json{{"keys", {"acme::2", "acme"}}}));

  // Nobody to ask about: no request.
  EXPECT_TRUE(run_in_loop(vord->is_enabled_many({"other::1"}))[0].has_value());
  EXPECT_EQ(peer.request_count(), 3u);
}

TEST(ResolverRules, RequestsAndRefusedStatuses) {
  HttpPeer peer;
  // The extra slashes must be trimmed before paths are appended; the request lines expected below
  // start with a single "/users".
  auto normal = *NormalResolver::create(peer.url() + "//", "users");
  auto vord = *VordResolver::create(peer.url(), "credentials");
  vord->set_contract("acme");

  peer.enqueue(PeerResponse::json(500, "boom"));
  // The id "a/b c" has to travel as "a%2Fb%20c". With a bare slash CouchDB would read "b c" as an
  // attachment of the document "a".
  EXPECT_EQ(outcome(run_in_loop(normal->resolve(ByUserId{"a/b c"}))),
            "resolver backend error: CouchDB returned 500 Internal Server Error: boom");
  peer.enqueue(PeerResponse::truncated(502, "partial"));
  // The body breaks off while being read, so the status is still reported but the text after it is
  // empty; "partial" does not show up.
  EXPECT_EQ(outcome(run_in_loop(normal->is_enabled("u"))), "resolver backend error: CouchDB returned 502 Bad Gateway: ");
  peer.enqueue(PeerResponse::json(200, R"({"_id":"u","enabled":false,"enabled":true})"));
  // The two copies of "enabled" disagree, so taking either one would silently decide the answer.
  // The document is refused as undecodable instead.
  EXPECT_EQ(outcome(run_in_loop(normal->is_enabled("u"))),
            "resolver backend error: error decoding response body: duplicate member \"enabled\"");
  peer.enqueue(PeerResponse::json(200, R"({"_id":"acme::7","badge":"7","contract":"acme","badge":"8"})"));
  auto dup = run_in_loop(vord->resolve(ByBadge{"7", "acme"}));
  EXPECT_EQ(dup.error().kind, ResolverError::Kind::Backend);
  peer.enqueue(PeerResponse::json(200, R"({"a":1,"a":2})"));
  // Even members that no rule reads make the document fail when they are repeated.
  EXPECT_FALSE(run_in_loop(vord->fetch_user_doc("acme::x")).has_value());

  // Another contract is answered without asking CouchDB.
  const auto before = peer.request_count();
  EXPECT_EQ(outcome(run_in_loop(vord->is_enabled("other::0001"))), "no");
  EXPECT_EQ(peer.request_count(), before);

  // These five lines are the whole traffic: "::" is escaped as "%3A%3A", and the check of
  // "other::0001" has no entry.
  std::vector<std::string> expected = {"GET /users/a%2Fb%20c", "GET /users/u", "GET /users/u",
                                       "GET /credentials/acme%3A%3A7", "GET /credentials/acme%3A%3Ax"};
  EXPECT_EQ(peer.request_lines(), expected);

  auto closed = *NormalResolver::create("http://u:pw@127.0.0.1:" + std::to_string(testing::free_tcp_port()), "users");
  auto unreachable = run_in_loop(closed->resolve(ByUserId{"x"}));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message().starts_with("resolver backend error: GET http://127.0.0.1:"))
      << unreachable.error().message();
  EXPECT_EQ(vord->debug_string(), "VordResolver { client: HttpClient { timeout: None }, base_url: \"" + peer.url() +
                                      "\", db: \"credentials\", contract: Some(\"acme\") }");
}

}  // namespace
}  // namespace whorlnode::resolver
