#include <gtest/gtest.h>

#include <map>

#include "app/config.hpp"

using namespace whorlnode::app;

namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const std::string kNotUtf8 = "\xff\xfe";

}  // namespace

TEST(Config, DefaultsWithNothingSet) {
  auto c = read_startup_config(env_of({}));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->serial_path);
  EXPECT_FALSE(c->serial_baud);
  EXPECT_EQ(c->couchdb_url, "http://127.0.0.1:5984");
  EXPECT_EQ(c->couchdb_db, "whorlnodes");
  EXPECT_EQ(c->mqtt_host, "127.0.0.1");
  EXPECT_EQ(c->mqtt_port, 1883);
  EXPECT_EQ(c->mqtt_client_id, "corva-whorlnode");
  EXPECT_EQ(c->read_retries, 2);
  EXPECT_EQ(c->mode, "normal");
  EXPECT_EQ(c->templates_db, "user_templates");
  EXPECT_TRUE(reconcile_on_startup(env_of({})));
  EXPECT_EQ(text_with_default(env_of({}), "WHORLNODE_USERS_DB", "users"), "users");
}

struct NumberCase {
  const char* variable;
  std::string value;
  bool ok;
  std::uint64_t expected;  // when ok; 0 with ok and baud means "absent"
};

class ConfigNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ConfigNumbers, ParsesOrFailsWithItsText) {
  const auto& p = GetParam();
  auto c = read_startup_config(env_of({{p.variable, p.value}}));
  std::string name = p.variable;
  if (!p.ok) {
    ASSERT_FALSE(c);
    if (name == "WHORLNODE_SERIAL_BAUD")
      EXPECT_EQ(c.error().message(), "WHORLNODE_SERIAL_BAUD must be a number");
    else
      EXPECT_EQ(c.error().message(), name + " must be parseable");
    return;
  }
  ASSERT_TRUE(c) << c.error().message();
  if (name == "WHORLNODE_SERIAL_BAUD") {
    if (p.expected == 0) EXPECT_FALSE(c->serial_baud);
    else EXPECT_EQ(c->serial_baud, p.expected);
  } else if (name == "WHORLNODE_MQTT_PORT") {
    EXPECT_EQ(c->mqtt_port, p.expected);
  } else {
    EXPECT_EQ(c->read_retries, p.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigNumbers,
    ::testing::Values(NumberCase{"WHORLNODE_SERIAL_BAUD", "+9600", true, 9600},
                      NumberCase{"WHORLNODE_SERIAL_BAUD", "", true, 0},
                      NumberCase{"WHORLNODE_SERIAL_BAUD", "4294967295", true, 4294967295u},
                      NumberCase{"WHORLNODE_SERIAL_BAUD", "4294967296", false, 0},
                      NumberCase{"WHORLNODE_SERIAL_BAUD", "-9600", false, 0},
                      NumberCase{"WHORLNODE_SERIAL_BAUD", " 9600", false, 0},
                      NumberCase{"WHORLNODE_SERIAL_BAUD", "9600 ", false, 0},
                      NumberCase{"WHORLNODE_SERIAL_BAUD", "9600baud", false, 0},
                      NumberCase{"WHORLNODE_SERIAL_BAUD", "+", false, 0},
                      NumberCase{"WHORLNODE_MQTT_PORT", "", false, 0},
                      NumberCase{"WHORLNODE_MQTT_PORT", "65535", true, 65535},
                      NumberCase{"WHORLNODE_MQTT_PORT", "65536", false, 0},
                      NumberCase{"WHORLNODE_MQTT_PORT", "18x83", false, 0},
                      NumberCase{"WHORLNODE_READ_RETRIES", "0", true, 0},
                      NumberCase{"WHORLNODE_READ_RETRIES", "255", true, 255},
                      NumberCase{"WHORLNODE_READ_RETRIES", "256", false, 0},
                      NumberCase{"WHORLNODE_READ_RETRIES", "+3", true, 3}));

TEST(Config, ANonUtf8NumberFallsBackToTheDefault) {
  auto c = read_startup_config(env_of({{"WHORLNODE_MQTT_PORT", kNotUtf8}, {"WHORLNODE_SERIAL_BAUD", kNotUtf8}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mqtt_port, 1883);
  EXPECT_FALSE(c->serial_baud);
}

TEST(Config, TheFirstBadValueInReadingOrderWins) {
  auto c = read_startup_config(env_of({{"WHORLNODE_READ_RETRIES", "x"}, {"WHORLNODE_MQTT_PORT", "y"}}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "WHORLNODE_MQTT_PORT must be parseable");
}

TEST(Config, TextRules) {
  // Text with default keeps an empty value; optional text treats it as absent.
  auto env = env_of({{"WHORLNODE_COUCHDB_DB", ""}, {"WHORLNODE_SERIAL_PORT", ""}, {"WHORLNODE_MQTT_HOST", kNotUtf8},
                     {"WHORLNODE_CONTAINER_ID", kNotUtf8}});
  auto c = read_startup_config(env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->couchdb_db, "");
  EXPECT_FALSE(c->serial_path);
  EXPECT_EQ(c->mqtt_host, "127.0.0.1");
  EXPECT_FALSE(optional_text(env, "WHORLNODE_CONTAINER_ID"));
  EXPECT_EQ(optional_text(env_of({{"WHORLNODE_CONTAINER_ID", "c-1"}}), "WHORLNODE_CONTAINER_ID"), "c-1");
}

TEST(Config, ModeIsExactAndCaseSensitive) {
  EXPECT_EQ(parse_mode("normal"), Mode::Normal);
  EXPECT_EQ(parse_mode("vord"), Mode::Vord);
  for (std::string bad : {"Normal", "VORD", " normal", ""}) {
    auto m = parse_mode(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().message(), "unknown WHORLNODE_MODE: " + bad + " (expected 'normal' or 'vord')");
  }
}

TEST(Config, ReconcileFlagIsOffOnlyForTrimmedLowerCaseFalse) {
  struct Case {
    std::string value;
    bool on;
  };
  for (const auto& [value, on] : std::initializer_list<Case>{{"false", false},
                                                             {"  false\t\n", false},
                                                             {"\u00a0false\u3000", false},
                                                             {"False", true},
                                                             {"FALSE", true},
                                                             {"0", true},
                                                             {"", true},
                                                             {"no", true},
                                                             {"true", true}}) {
    EXPECT_EQ(reconcile_on_startup(env_of({{"WHORLNODE_RECONCILE_ON_STARTUP", value}})), on) << "'" << value << "'";
  }
}
