// The request conventions: URLs, id encoding, status rendering, error texts.

#include <gtest/gtest.h>

#include "couchdb/couchdb_error.hpp"
#include "couchdb/database.hpp"
#include "couchdb/http_client.hpp"

namespace whorlnode::couchdb {
namespace {

TEST(Conventions, DocumentUrlsEncodeEveryByteButTheUnreserved) {
  struct Case {
    std::string id;
    std::string url;
  } cases[] = {
      {"Az09-._~", "http://h:5984/db/Az09-._~"},
      {"a/b c", "http://h:5984/db/a%2Fb%20c"},
      {"acme::0042", "http://h:5984/db/acme%3A%3A0042"},
      {"ü?#%", "http://h:5984/db/%C3%BC%3F%23%25"},
      {"", "http://h:5984/db/"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_url(database_url("http://h:5984///", "db"), c.id), c.url) << c.id;
  EXPECT_EQ(revision_query("3-ab+c/d"), "?rev=3-ab%2Bc%2Fd");
}

TEST(Conventions, StatusTextHasCodeAndStandardPhrase) {
  struct Case {
    int status;
    std::string text;
  } cases[] = {{200, "200 OK"},
               {404, "404 Not Found"},
               {409, "409 Conflict"},
               {412, "412 Precondition Failed"},
               {500, "500 Internal Server Error"},
               {599, "599 <unknown status code>"},
               {299, "299 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST(Conventions, CouchDbErrorTexts) {
  EXPECT_EQ(CouchDbError::http_text("boom").message(), "HTTP error: boom");
  EXPECT_EQ(CouchDbError::invalid_slot(3000).message(), "stored slot 3000 is out of range — DB corruption?");
  EXPECT_EQ(CouchDbError::base64("bad").message(), "base64 decode failed: bad");
  EXPECT_EQ(CouchDbError::unexpected_status(409, R"({"error":"conflict"})").message(),
            R"(CouchDB returned 409 Conflict: {"error":"conflict"})");
  EXPECT_EQ(CouchDbError::unexpected_status(409, "x").debug_string(), R"(UnexpectedStatus { status: 409, body: "x" })");
  EXPECT_EQ(CouchDbError::http_text("boom").cause(), "boom");
  EXPECT_EQ(CouchDbError::invalid_slot(1).cause(), "");
}

}  // namespace
}  // namespace whorlnode::couchdb
