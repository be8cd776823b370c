// Reading many documents at once through "_all_docs": the answers are what a
// GET of each id gives, against PouchDB Server, and a scripted peer shows
// what a failed or malformed answer does to the ids it covered.

#include <gtest/gtest.h>

#include "couchdb/database.hpp"
#include "support/counting_relay.hpp"
#include "support/http_peer.hpp"
#include "support/pouchdb_server.hpp"

namespace whorlnode::couchdb {
namespace {

using nlohmann::json;
using testing::CountingRelay;
using testing::HttpPeer;
using testing::PeerRequest;
using testing::PeerResponse;
using testing::PouchDbServer;
using testing::run_in_loop;

using Answers = std::vector<CouchResult<std::optional<json>>>;

Database database_at(const std::string& url, const std::string& db) {
  return Database(*HttpClient::create(), url, db);
}

// One comparable text per answer: the "_id" of the document, "none", or the error.
std::vector<std::string> texts(const Answers& answers) {
  std::vector<std::string> out;
  for (const auto& a : answers) {
    if (!a)
      out.push_back(a.error().message());
    else
      out.push_back(*a ? (**a).value("_id", std::string("<no _id>")) : "none");
  }
  return out;
}

// What a single GET of each id answers, in the same form.
std::vector<std::string> single_reads(const Database& database, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto text = run_in_loop(database.get_doc_text(id));
    if (!text)
      out.push_back(text.error().message());
    else
      out.push_back(*text ? json::parse(**text).value("_id", std::string("<no _id>")) : "none");
  }
  return out;
}

TEST(AllDocs, AnswersAsAGetOfEachIdInTheOrderAsked) {
  PouchDbServer& couch = PouchDbServer::shared();
  const std::string db = couch.fresh_db("many");
  couch.create_db(db);
  couch.put_docs(db, {json{{"_id", "alice"}}, json{{"_id", "a/b c"}}, json{{"_id", "acme::0042"}}});
  const std::string rev = couch.put_doc(db, json{{"_id", "gone"}});
  ASSERT_EQ(couch.raw("DELETE", "/" + db + "/gone?rev=" + rev).status, 200);

  // Found, missing, deleted, ids that need encoding in a URL, an id asked twice.
  const std::vector<std::string> ids = {"a/b c", "ghost", "alice", "gone", "acme::0042", "alice"};
  const Database database = database_at(couch.url(), db);
  auto answers = run_in_loop(database.get_docs(ids));
  EXPECT_EQ(texts(answers), (std::vector<std::string>{"a/b c", "none", "alice", "none", "acme::0042", "alice"}));
  EXPECT_EQ(texts(answers), single_reads(database, ids));
  ASSERT_TRUE(answers[2] && *answers[2]);
  EXPECT_TRUE((**answers[2]).contains("_rev"));  // the whole stored document, as GET gives it
}

TEST(AllDocs, AMisnamedDatabaseReadsAsMissingInEveryRead) {
  PouchDbServer& couch = PouchDbServer::shared();
  const std::string db = couch.fresh_db("misnamed");  // never created
  const Database database = database_at(couch.url(), db);
  const std::vector<std::string> ids = {"alice", "ghost"};
  const std::string missing = "database " + db + " does not exist";

  auto answers = run_in_loop(database.get_docs(ids));

  ASSERT_EQ(answers.size(), ids.size());
  for (const auto& a : answers) {
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().kind, CouchDbError::Kind::MissingDatabase) << a.error().message();
  }
  EXPECT_EQ(texts(answers), (std::vector<std::string>{missing, missing}));
  EXPECT_EQ(texts(answers), single_reads(database, ids));
  auto found = run_in_loop(database.find_each(R"({"selector":{}})", [](json&) {}));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), missing);
}

TEST(AllDocs, ManyIdsGoInRequestsOfAFewHundred) {
  PouchDbServer& couch = PouchDbServer::shared();
  const std::string db = couch.fresh_db("many");
  couch.create_db(db);
  std::vector<json> docs;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 2 * kKeysPerRequest + 1; ++i) {
    ids.push_back("u" + std::to_string(i));
    if (i % 3 != 0) docs.push_back(json{{"_id", ids.back()}});
  }
  couch.put_docs(db, docs);
  CountingRelay relay(couch.port());

  auto answers = run_in_loop(database_at(relay.url(), db).get_docs(ids));

  ASSERT_EQ(answers.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(texts({answers[i]})[0], i % 3 != 0 ? ids[i] : "none") << i;
  EXPECT_EQ(relay.request_lines(), std::vector<std::string>(3, "POST /" + db + "/_all_docs?include_docs=true"));
}

TEST(AllDocs, AFailedRequestFailsItsOwnIdsOnly) {
  HttpPeer peer;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kKeysPerRequest + 2; ++i) ids.push_back("u" + std::to_string(i));
  // The first request is refused; the second is answered, with one stored
  // document that repeats a member and one row that is neither a document
  // nor "not_found".
  peer.enqueue(PeerResponse::json(500, R"({"error":"boom"})"));
  const std::string second_key = ids[kKeysPerRequest];
  const std::string third_key = ids[kKeysPerRequest + 1];
  peer.enqueue(PeerResponse::json(200, R"({"total_rows":9,"offset":0,"rows":[)"
                                       R"({"id":")" + second_key + R"(","key":")" + second_key +
                                           R"(","value":{"rev":"1-a"},"doc":{"_id":")" + second_key +
                                           R"(","enabled":false,"enabled":true}},)"
                                           R"({"key":")" + third_key + R"(","error":"forbidden"}]})"));

  auto answers = run_in_loop(database_at(peer.url(), "db").get_docs(ids));

  ASSERT_EQ(answers.size(), ids.size());
  for (std::size_t i = 0; i < kKeysPerRequest; ++i)
    EXPECT_EQ(texts({answers[i]})[0], R"(CouchDB returned 500 Internal Server Error: {"error":"boom"})") << i;
  EXPECT_EQ(texts({answers[kKeysPerRequest]})[0],
            "HTTP error: error decoding response body: duplicate member \"enabled\"");
  EXPECT_EQ(texts({answers[kKeysPerRequest + 1]})[0],
            "HTTP error: error decoding response body: row error \"forbidden\"");

  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].line(), "POST /db/_all_docs?include_docs=true");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(json::parse(requests[1].body), (json{{"keys", {second_key, third_key}}}));
}

TEST(AllDocs, AnAnswerThatDoesNotMatchTheKeysFailsAllOfThem) {
  struct Case {
    const char* name;
    PeerResponse response;
    std::string error;
  } cases[] = {
      {"rows out of order",
       PeerResponse::json(200, R"({"rows":[{"key":"b","error":"not_found"},{"key":"a","error":"not_found"}]})"),
       "HTTP error: error decoding response body: the rows do not answer the keys asked for"},
      {"a row missing", PeerResponse::json(200, R"({"rows":[{"key":"a","error":"not_found"}]})"),
       "HTTP error: error decoding response body: the rows do not answer the keys asked for"},
      {"no rows", PeerResponse::json(200, R"({"docs":[]})"),
       "HTTP error: error decoding response body: missing field `rows`"},
      {"body cut short", PeerResponse::truncated(200, R"({"rows":[)"), ""},
  };
  for (auto& c : cases) {
    HttpPeer peer;
    peer.enqueue(c.response);
    auto answers = run_in_loop(database_at(peer.url(), "db").get_docs({"a", "b"}));
    ASSERT_EQ(answers.size(), 2u) << c.name;
    for (const auto& a : answers) {
      ASSERT_FALSE(a.has_value()) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(a.error().message(), c.error) << c.name;
      }
    }
    EXPECT_EQ(texts(answers)[0], texts(answers)[1]) << c.name;
  }
}

}  // namespace
}  // namespace whorlnode::couchdb
