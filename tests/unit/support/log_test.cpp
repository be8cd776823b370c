#include <gtest/gtest.h>

#include <algorithm>

#include "support/encoding.hpp"
#include "support/log.hpp"

using namespace whorlnode::log;

TEST(LogFilter, DefaultLetsInfoThroughForOurTargetsAndWarnForTheMqttLibrary) {
  auto f = Filter::default_filter();
  EXPECT_TRUE(f.enabled("corva_whorlnode", Level::info));
  EXPECT_TRUE(f.enabled("whorlnode::driver::transport", Level::info));
  EXPECT_FALSE(f.enabled("whorlnode::driver::transport", Level::debug));
  EXPECT_FALSE(f.enabled("paho", Level::info));
  EXPECT_TRUE(f.enabled("paho", Level::warn));
  EXPECT_FALSE(f.enabled("something_else", Level::error));
}

TEST(LogFilter, MostSpecificDirectiveWins) {
  auto f = Filter::parse("whorlnode=debug,whorlnode::driver::transport=trace,whorlnode::detect=warn");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("whorlnode::dispatcher::core_task", Level::debug));
  EXPECT_TRUE(f->enabled("whorlnode::driver::transport", Level::trace));
  EXPECT_FALSE(f->enabled("whorlnode::detect", Level::info));
  // A directive covers its own path and what is below it, not a longer name.
  EXPECT_FALSE(f->enabled("whorlnodes", Level::error));
}

TEST(LogFilter, BareLevelAppliesEverywhere) {
  auto f = Filter::parse("warn");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("anything", Level::error));
  EXPECT_FALSE(f->enabled("anything", Level::info));
}

TEST(LogFilter, UnparseableDirectivesAreRejected) {
  for (auto bad : {"", "whorlnode=loud", "=info", "who rlnode=info", ",,"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogLine, CarriesLevelTargetMessageAndQuotedFields) {
  auto line = format_line(Level::info, "whorlnode::detect", "probing serial devices",
                          {Field("candidates", 2), Field("path", "/dev/tty USB0"), Field("ok", true)});
  EXPECT_NE(line.find(" INFO whorlnode::detect: probing serial devices candidates=2 path=\"/dev/tty USB0\" ok=true"),
            std::string::npos)
      << line;
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[23], 'Z');
}

TEST(LogCapture, RecordsWhatTheFilterWouldDrop) {
  Capture cap;
  WLOG_TRACE("whorlnode::x", "quiet detail", {"n", 5});
  auto recs = cap.find("quiet detail");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].field("n"), "5");
  EXPECT_EQ(recs[0].level, Level::trace);
}

// Every text from outside (a payload fragment quoted by a parse error, a
// topic, a CouchDB body, bytes from the reader) is written so that the line
// stays one line of valid UTF-8 with no control character in it.
TEST(LogLine, OutsideTextIsEscapedIntoOneLineOfValidUtf8) {
  struct Case {
    const char* what;
    std::string value;
    const char* written;  // the field as it appears after "v="
  };
  const Case cases[] = {
      {"parse error quoting an invalid byte", "last read: '\xf8'", R"("last read: '\xf8'")"},
      {"topic with a NUL", std::string("/whorlnode/v2/request/a\0b", 25), R"("/whorlnode/v2/request/a\x00b")"},
      {"body with line breaks", "{\"error\":\"x\"}\r\nforged line", R"("{\"error\":\"x\"}\r\nforged line")"},
      {"terminal escape sequence", "\x1b[31mred\x1b[0m", R"("\x1b[31mred\x1b[0m")"},
      {"reader garbage", std::string("\xf5\x00\x7f\x80", 4), R"("\xf5\x00\x7f\x80")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"truncated sequence", "ab\xe2\x82", R"("ab\xe2\x82")"},
      {"C1 control", "a\xc2\x85" "b", R"("a\u0085b")"},
      {"line separator", "a\xe2\x80\xa8" "b", R"("a\u2028b")"},
      {"right-to-left override", "user\xe2\x80\xae" "nimda", R"("user\u202enimda")"},
      {"backslash stays unambiguous", R"(a\x41)", R"("a\\x41")"},
      {"valid UTF-8 is kept as it is", "Jos\xc3\xa9-\xe2\x80\x94-\xf0\x9f\x98\x80", "Jos\xc3\xa9-\xe2\x80\x94-\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    const std::string line = format_line(Level::warn, "whorlnode::transport::broker", c.value, {Field("v", c.value)});
    EXPECT_TRUE(whorlnode::support::is_valid_utf8(line)) << c.what;
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](unsigned char b) { return b < 0x20 || b == 0x7f; }))
        << c.what;
    EXPECT_TRUE(line.ends_with(std::string(" v=") + c.written)) << c.what << ": " << line;
    // The message is escaped the same way, only not quoted.
    std::string message = c.written;
    if (message.front() == '"') message = message.substr(1, message.size() - 2);
    for (auto at = message.find("\\\""); at != std::string::npos; at = message.find("\\\"", at + 1)) message.erase(at, 1);
    EXPECT_NE(line.find(": " + message + " v="), std::string::npos) << c.what << ": " << line;
  }
}
