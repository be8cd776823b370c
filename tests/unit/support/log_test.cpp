#include <gtest/gtest.h>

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
