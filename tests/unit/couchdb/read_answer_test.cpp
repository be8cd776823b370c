// How an answer to a read is sorted, and the error each kind reports: the one
// table every read (one document, "_all_docs", "_find", the changes feed, the
// container document) goes by.

#include <gtest/gtest.h>

#include "couchdb/read_answer.hpp"

namespace whorlnode::couchdb {
namespace {

using Kind = ReadAnswer::Kind;

constexpr const char* kNoDatabase = R"({"error":"not_found","reason":"Database does not exist."})";
constexpr const char* kNoDbFile = R"({"error":"not_found","reason":"no_db_file"})";
constexpr const char* kMissing = R"({"error":"not_found","reason":"missing"})";
constexpr const char* kDeleted = R"({"error":"not_found","reason":"deleted"})";

TEST(ReadAnswer, EveryReadSortsStatusAndBodyTheSameWay) {
  struct Case {
    const char* name;
    Accept accept;
    int status;
    std::string body;
    std::optional<HttpError> body_error;
    Kind kind;
    std::string error;  // read_error's message, for the kinds that are errors
  } cases[] = {
      {"document found", Accept::Document, 200, R"({"_id":"a"})", {}, Kind::Body, ""},
      {"document missing", Accept::Document, 404, kMissing, {}, Kind::MissingDocument, ""},
      {"document deleted", Accept::Document, 404, kDeleted, {}, Kind::MissingDocument, ""},
      // A 404 that says nothing about the database is about the document.
      {"bare 404", Accept::Document, 404, "not json", {}, Kind::MissingDocument, ""},
      {"404 without reason", Accept::Document, 404, R"({"error":"not_found","reason":null})", {},
       Kind::MissingDocument, ""},
      {"document read, database missing", Accept::Document, 404, kNoDatabase, {}, Kind::MissingDatabase,
       "database users does not exist"},
      {"document read, no db file", Accept::Document, 404, kNoDbFile, {}, Kind::MissingDatabase,
       "database users does not exist"},
      // The defect this table guards: a batch met the same 404 as a single read.
      {"batch read, database missing", Accept::AnySuccess, 404, kNoDatabase, {}, Kind::MissingDatabase,
       "database users does not exist"},
      {"batch read, no db file", Accept::AnySuccess, 404, kNoDbFile, {}, Kind::MissingDatabase,
       "database users does not exist"},
      {"batch read, 404 about a document", Accept::AnySuccess, 404, kMissing, {}, Kind::Refused,
       R"(CouchDB returned 404 Not Found: {"error":"not_found","reason":"missing"})"},
      {"batch read, any 2xx", Accept::AnySuccess, 201, R"({"rows":[]})", {}, Kind::Body, ""},
      {"document read wants 200 only", Accept::Document, 201, "{}", {}, Kind::Refused,
       "CouchDB returned 201 Created: {}"},
      {"refused", Accept::AnySuccess, 500, "boom", {}, Kind::Refused,
       "CouchDB returned 500 Internal Server Error: boom"},
      {"refused with unreadable body", Accept::Document, 502, "", HttpError{"cut short"}, Kind::Refused,
       "CouchDB returned 502 Bad Gateway: "},
      {"wanted status, unreadable body", Accept::Document, 200, "", HttpError{"cut short"}, Kind::Unreadable,
       "HTTP error: cut short"},
      {"batch, unreadable body", Accept::AnySuccess, 200, "", HttpError{"cut short"}, Kind::Unreadable,
       "HTTP error: cut short"},
  };
  for (const auto& c : cases) {
    const HttpResponse response{c.status, c.body, c.body_error};
    const ReadAnswer answer = classify(response, c.accept);
    EXPECT_EQ(answer.kind, c.kind) << c.name;
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.kind == Kind::Body) {
      EXPECT_EQ(answer.body, c.body) << c.name;
      continue;
    }
    if (c.kind == Kind::MissingDocument) continue;
    const CouchDbError error = read_error(answer, "users");
    EXPECT_EQ(error.message(), c.error) << c.name;
    EXPECT_EQ(error.kind == CouchDbError::Kind::MissingDatabase, c.kind == Kind::MissingDatabase) << c.name;
  }
}

TEST(ReadAnswer, ABodyThatDoesNotDecodeCarriesItsPrefixOnce) {
  const CouchDbError error = decoded(std::expected<int, std::string>(std::unexpect, "missing field `docs`")).error();
  EXPECT_EQ(error.kind, CouchDbError::Kind::Decode);
  EXPECT_EQ(error.message(), "HTTP error: error decoding response body: missing field `docs`");
  // Stores put their own prefix before the client's text; the debug rendering
  // names it as the HTTP-client failure it is to a reader of the log.
  EXPECT_EQ(error.backend_text(), "error decoding response body: missing field `docs`");
  EXPECT_EQ(error.cause(), "error decoding response body: missing field `docs`");
  EXPECT_EQ(error.debug_string(), R"(Http("error decoding response body: missing field `docs`"))");
  EXPECT_EQ(*decoded(std::expected<int, std::string>(7)), 7);
}

}  // namespace
}  // namespace whorlnode::couchdb
