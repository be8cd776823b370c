#include <gtest/gtest.h>

#include "support/encoding.hpp"
#include "support/json.hpp"

using namespace whorlnode;
using namespace whorlnode::support;

TEST(Base64, RoundTripsEveryPaddingLength) {
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(0xF0 + i * 7));
    auto text = base64_encode(b);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(base64_encode(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, RejectsEverythingNonCanonical) {
  for (std::string bad : {"Zm9vYg", "Zm9vYg=", "Zm9vYh==", "Zm9=Yg==", "Zm9v\nYg==", "Zm9vYg===", "Zm-_", "====",
                          "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  EXPECT_TRUE(base64_decode(""));
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(percent_encode("c::b"), "c%3A%3Ab");
  EXPECT_EQ(percent_encode("\xc3\xa9?#"), "%C3%A9%3F%23");
}

// Every form libcurl accepts for a base URL, read the way libcurl reads it
// for a transfer: what it would send as credentials never survives.
TEST(RedactUrl, RemovesWhatLibcurlWouldSendAsCredentials) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://admin:s3cret@host:5984/db", "http://host:5984/db"},
      {"HTTPS://admin:s3cret@host/db", "https://host/db"},
      // No scheme: libcurl guesses http and still sends the credentials.
      {"admin:s3cret@host:5984", "http://host:5984"},
      {"admin:s3cret@host:5984/db/_changes?since=now", "http://host:5984/db/_changes?since=now"},
      // Percent-encoded specials stay inside the password.
      {"http://admin:p%40s%2Fs%3A%23w@host:5984/db", "http://host:5984/db"},
      {"http://adm%3Ain:s3cret@host/db", "http://host/db"},
      // IPv6 hosts, with and without a scheme.
      {"http://admin:s3cret@[::1]:5984/db", "http://[::1]:5984/db"},
      {"admin:s3cret@[2001:db8::7]:5984", "http://[2001:db8::7]:5984"},
      // A user without a password, a password without a user.
      {"http://admin@host:5984/db", "http://host:5984/db"},
      {"http://:s3cret@host/db", "http://host/db"},
      {"admin@host:5984", "http://host:5984"},
      {"http://admin:s3cret@host:5984/", "http://host:5984/"},
      // An "@" after the authority is not user-info.
      {"http://host:5984/db?x=a@b", "http://host:5984/db?x=a@b"},
      {"http://admin:s3cret@host/db#a@b", "http://host/db#a@b"},
      // Without credentials the URL is left exactly as written.
      {"http://127.0.0.1:5984", "http://127.0.0.1:5984"},
      {"couch.local:5984/db", "couch.local:5984/db"},
      // A URL libcurl cannot read keeps only what follows its last "@".
      {"http://admin:s3 cret@host:5984", "[user-info removed]@host:5984"},
      {"http://admin:s3@cret@host:5984/db", "[user-info removed]@host:5984/db"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    const std::string shown = redact_url(c.url);
    EXPECT_EQ(shown, c.shown) << c.url;
    EXPECT_EQ(shown.find("s3"), std::string::npos) << c.url;
    EXPECT_EQ(redact_url(shown), shown) << c.url;  // nothing left to remove
  }
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xe2\x80\x94 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x80"));          // truncated
}

TEST(StrictJson, RejectsDuplicatesAtAnyDepthAndTrailingText) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  auto dup = parse_json_strict(R"({"a":1,"b":{"c":2,"c":3}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, JsonError::Kind::Duplicate);
  auto trailing = parse_json_strict(R"({"a":1} x)");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, JsonError::Kind::Syntax);
  EXPECT_NE(trailing.error().text.find("line 1, column"), std::string::npos) << trailing.error().text;
  EXPECT_TRUE(parse_json_strict(" {\"a\":[1,2]} \n"));
}

TEST(StrictJson, RefusesNestingPastTheLimitWhateverTheDepth) {
  auto nested = [](int depth, char open, char close) {
    return R"({"_id":"a","x":)" + std::string(depth - 1, open) + std::string(depth - 1, close) + "}";
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxJsonDepth, '[', ']'), true},
      {nested(kMaxJsonDepth + 1, '[', ']'), false},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), false},
      {R"({"a":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}", false},
      // Deep enough that copying or writing the document out would exhaust
      // the stack: refused while reading, which does not recurse.
      {nested(100000, '[', ']'), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text.size();
    if (c.ok) {
      EXPECT_EQ(parsed->dump(), c.text);
    } else if (!parsed) {
      EXPECT_EQ(parsed.error().kind, JsonError::Kind::TooDeep);
      EXPECT_EQ(parsed.error().text, "nested deeper than 512 levels");
    }
  }
  std::string objects;
  for (int i = 0; i < kMaxJsonDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(parse_json_strict(objects));
  EXPECT_FALSE(parse_json_strict(R"({"b":)" + objects + "}"));
}
