// The request conventions: URLs, id encoding, status rendering, error texts.

#include <gtest/gtest.h>

#include "couchdb/couchdb_error.hpp"
#include "couchdb/database.hpp"
#include "couchdb/doc_fields.hpp"
#include "couchdb/http_client.hpp"

namespace whorlnode::couchdb {
namespace {

// Pins the exact text that the CouchDB client builds and reports, and how its bulk readers walk a
// response body. The first tests compare URLs, status lines and error messages with literal
// strings. The later ones pass whole bodies to for_each_find_doc and for_each_all_docs_row, which
// hand each element to a callback and return either the number handed over or an error text. Each
// table therefore checks two things: what the callback saw and what the call returned.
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
  // The three slashes that end the base URL must shrink to one. A slash inside an id becomes %2F,
  // so "a/b c" stays a single path segment, and "ü" is encoded as its two UTF-8 bytes, %C3%BC. An
  // empty id leaves the database URL with its closing slash.
  for (const auto& c : cases) EXPECT_EQ(document_url(database_url("http://h:5984///", "db"), c.id), c.url) << c.id;
  // A plain "+" in a query string is commonly read as a space, so it has to travel as %2B; the
  // hyphen after the generation number stays as it is.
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
  // 299 and 599 have no standard phrase and get a placeholder, even though their classes are
  // known.
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST(Conventions, CouchDbErrorTexts) {
  EXPECT_EQ(CouchDbError::http_text("boom").message(), "HTTP error: boom");
  EXPECT_EQ(CouchDbError::invalid_slot(3000).message(), "stored slot 3000 is out of range — DB corruption?");
  EXPECT_EQ(CouchDbError::base64("bad").message(), "base64 decode failed: bad");
  // The body is appended exactly as received, without parsing. The debug form below shows the bare
  // number and the quoted body instead of the phrase.
  EXPECT_EQ(CouchDbError::unexpected_status(409, R"({"error":"conflict"})").message(),
            R"(CouchDB returned 409 Conflict: {"error":"conflict"})");
  EXPECT_EQ(CouchDbError::unexpected_status(409, "x").debug_string(), R"(UnexpectedStatus { status: 409, body: "x" })");
  EXPECT_EQ(CouchDbError::http_text("boom").cause(), "boom");
  // An invalid slot has no underlying error text, so its cause is empty while its message is not.
  EXPECT_EQ(CouchDbError::invalid_slot(1).cause(), "");
}

}  // namespace
}  // namespace whorlnode::couchdb

namespace whorlnode::couchdb::fields {
namespace {

// Only the outermost "docs" counts: the one inside "o" stays part of its element, and the one
// inside "warning" is passed over. Elements need not be objects, so text, arrays and null are
// handed over too.
TEST(ForEachFindDoc, HandsOverExactlyTheElementsOfTheTopLevelDocsArray) {
  struct Case {
    std::string body;
    std::vector<std::string> elements;  // compact JSON of each element handed over
    std::string error;                  // empty: success
  } cases[] = {
      {R"({"docs":[{"_id":"a","tags":[1,[2]],"o":{"docs":[9]}},"text",[3],null],"bookmark":"b"})",
       {R"({"_id":"a","o":{"docs":[9]},"tags":[1,[2]]})", R"("text")", "[3]", "null"}, ""},
      {R"({"warning":{"docs":[1]},"docs":[]})", {}, ""},
      {R"({"docs":{"a":1}})", {}, "invalid type for `docs`: expected an array, found object"},
      {R"({"rows":[{"a":1}]})", {}, "missing field `docs`"},
      {R"([{"docs":[1]}])", {}, "expected a JSON object, found array"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    // dump() writes object members in sorted order, which is why "o" comes before "tags" in the
    // expected text although the body has them the other way round.
    auto count = for_each_find_doc(c.body, [&seen](Json& doc) { seen.push_back(doc.dump()); });
    EXPECT_EQ(seen, c.elements) << c.body;
    if (c.error.empty()) {
      ASSERT_TRUE(count.has_value()) << c.body << ": " << count.error();
      EXPECT_EQ(*count, c.elements.size());
    } else {
      ASSERT_FALSE(count.has_value()) << c.body;
      EXPECT_EQ(count.error(), c.error);
    }
  }
  // The body breaks off after one complete element and still yields an error, so what a callback
  // has collected is a full result only once the call returns a count.
  auto broken = for_each_find_doc(R"({"docs":[{"a":1},)", [](Json&) {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("parse error"), std::string::npos);
}

// When a member is repeated, the last value wins and the callback is told the name: "enabled"
// given as false and then true arrives as true, marked "enabled". The mark is found at any depth
// shown here, such as "y" inside "x", and is cleared for the next row. A second top-level "rows"
// is different, as it fails the whole call.
TEST(ForEachAllDocsRow, AMemberRepeatedInsideARowSpoilsThatRowOnly) {
  struct Case {
    const char* body;
    std::vector<std::string> rows;  // each row as "<repeated member or ->|<row>"
    std::string error;
  } cases[] = {
      {R"({"total_rows":2,"rows":[{"key":"a","doc":{"_id":"a"}},{"key":"b","error":"not_found"}]})",
       {R"(-|{"doc":{"_id":"a"},"key":"a"})", R"(-|{"error":"not_found","key":"b"})"},
       ""},
      // A stored document with a member twice: its row says which, the next row is clean again.
      {R"({"rows":[{"key":"a","doc":{"_id":"a","enabled":false,"enabled":true}},{"key":"b","doc":{"x":{"y":1,"y":2}}},)"
       R"({"key":"c","doc":{}}]})",
       {R"(enabled|{"doc":{"_id":"a","enabled":true},"key":"a"})", R"(y|{"doc":{"x":{"y":2}},"key":"b"})",
        R"(-|{"doc":{},"key":"c"})"},
       ""},
      {R"({"rows":[],"rows":[]})", {}, "duplicate member \"rows\""},
      {R"({"rows":{"key":"a"}})", {}, "invalid type for `rows`: expected an array, found object"},
      {R"({"total_rows":0})", {}, "missing field `rows`"},
      {R"([{"key":"a"}])", {}, "expected a JSON object, found array"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto count = for_each_all_docs_row(c.body, [&seen](Json& row, const std::optional<std::string>& repeated) {
      // A dash stands for a row without repeats, so a clean row reads "-|{...}" and a marked one
      // "enabled|{...}".
      seen.push_back(repeated.value_or("-") + "|" + row.dump());
    });
    EXPECT_EQ(seen, c.rows) << c.body;
    if (c.error.empty()) {
      ASSERT_TRUE(count.has_value()) << c.body << ": " << count.error();
      EXPECT_EQ(*count, c.rows.size());
    } else {
      ASSERT_FALSE(count.has_value()) << c.body;
      EXPECT_EQ(count.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace whorlnode::couchdb::fields
