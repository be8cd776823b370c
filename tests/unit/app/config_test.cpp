/*
 * Checks how settings are read from environment variables: defaults, number and text parsing, the
 * two modes, the log filter, the trail and the password file warning. A test puts its variables in
 * a map, env_of turns the map into the lookup that read_config calls, and the test inspects the
 * Config or the error that comes back. Settings therefore come from the map and not from the
 * process environment, so the tests share no variables. The trail test also asks the system for
 * its host name, and the password file test works on a real file in a temporary directory.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <variant>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/config.hpp"

using namespace whorlnode::app;
using whorlnode::log::Level;

namespace {

// The map is moved into the returned lookup, which therefore owns its data and can outlive the
// caller's variables. A missing name gives nullopt while an empty value gives an empty string, a
// difference that many cases below depend on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this value cannot be taken for text.
const std::string kNotUtf8 = "\xff\xfe";

// For cases that must read. The message after EXPECT_TRUE is evaluated only when the check fails,
// so error() is not called on a good result. ASSERT cannot be used in a function that returns a
// value, so a failure is noted and a default Config lets the test go on.
Config read_ok(std::map<std::string, std::string> vars) {
  auto c = read_config(env_of(std::move(vars)));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : Config{};
}

// For cases that must fail. If the read succeeds after all, "(read)" is returned, which equals
// none of the expected messages, so the caller's comparison fails as well.
std::string failure_of(std::map<std::string, std::string> vars) {
  auto c = read_config(env_of(std::move(vars)));
  EXPECT_FALSE(c);
  return c ? std::string("(read)") : c.error().message();
}

}  // namespace

TEST(Config, DefaultsWithNothingSet) {
  auto c = read_ok({});
  EXPECT_FALSE(c.serial_path);
  EXPECT_FALSE(c.serial_baud);
  EXPECT_EQ(c.couchdb_url, "http://127.0.0.1:5984");
  EXPECT_EQ(c.couchdb_db, "whorlnodes");
  EXPECT_EQ(c.mqtt_host, "127.0.0.1");
  EXPECT_EQ(c.mqtt_port, 1883);
  EXPECT_EQ(c.mqtt_client_id, "corva-whorlnode");
  EXPECT_EQ(c.read_retries, 2);
  EXPECT_EQ(c.mode_text, "normal");
  // The mode is a result of its own inside the Config, so it has to be checked before it is
  // dereferenced, even after a successful read.
  ASSERT_TRUE(c.mode);
  ASSERT_TRUE(std::holds_alternative<NormalModeConfig>(*c.mode));
  EXPECT_EQ(std::get<NormalModeConfig>(*c.mode).users_db, "users");
  EXPECT_EQ(c.templates_db, "user_templates");
  EXPECT_TRUE(c.reconcile_on_startup);
  EXPECT_EQ(c.full_sync_interval, std::chrono::hours(6));
  // The built-in filter: info for the service, warn for the MQTT library.
  EXPECT_TRUE(c.log_filter.enabled("corva_whorlnode", Level::info));
  EXPECT_FALSE(c.log_filter.enabled("whorlnode::detect", Level::debug));
  EXPECT_FALSE(c.log_filter.enabled("paho", Level::info));
}

// One row sets one variable. The expected number is 64 bits wide so that a baud rate, a port, a
// retry count and a period in milliseconds all fit the same field.
struct NumberCase {
  const char* variable;
  std::string value;
  bool ok;
  std::uint64_t expected;  // when ok; 0 with ok and baud means "absent"
};
// A failing row names itself rather than printing its bytes.
void PrintTo(const NumberCase& c, std::ostream* out) {
  *out << c.variable << "=\"" << c.value << "\" ";
  if (c.ok) *out << "reads " << c.expected;
  else *out << "is refused";
}

class ConfigNumbers : public ::testing::TestWithParam<NumberCase> {};

// Picks the Config field to compare by the variable's name. The last branch takes everything not
// named before it, so a row for a further variable would be compared with read_retries until it
// gets a branch of its own.
TEST_P(ConfigNumbers, ParsesOrFailsWithItsText) {
  const auto& p = GetParam();
  // Nothing else is set, so a failure can come only from this row's variable.
  auto c = read_config(env_of({{p.variable, p.value}}));
  std::string name = p.variable;
  if (!p.ok) {
    ASSERT_FALSE(c);
    // The baud rate is the one number here with its own wording; the others share "must be
    // parseable" after their name.
    if (name == "WHORLNODE_SERIAL_BAUD")
      EXPECT_EQ(c.error().message(), "WHORLNODE_SERIAL_BAUD must be a number");
    else
      EXPECT_EQ(c.error().message(), name + " must be parseable");
    return;
  }
  ASSERT_TRUE(c) << c.error().message();
  if (name == "WHORLNODE_SERIAL_BAUD") {
    // Zero is the table's sign for an absent baud rate, so a row cannot express a baud rate that
    // reads as the number 0.
    if (p.expected == 0) EXPECT_FALSE(c->serial_baud);
    else EXPECT_EQ(c->serial_baud, p.expected);
  } else if (name == "WHORLNODE_MQTT_PORT") {
    EXPECT_EQ(c->mqtt_port, p.expected);
  } else if (name == "WHORLNODE_FULL_SYNC_INTERVAL") {
    // The table counts milliseconds while a bare number in the variable counts seconds: "90" gives
    // 90 * 1000 = 90000, and "5m" gives 5 * 60 * 1000 = 300000.
    EXPECT_EQ(c->full_sync_interval, std::chrono::milliseconds(p.expected));
  } else {
    EXPECT_EQ(c->read_retries, p.expected);
  }
}

// The rows sit on both sides of each limit: 4294967295, 65535 and 255 are read, and one more is
// refused. A leading plus is accepted, while a minus, surrounding spaces and trailing text are
// not. An empty value depends on the variable: absent for the baud rate, an error for the port,
// the default for the sync interval.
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
                      NumberCase{"WHORLNODE_READ_RETRIES", "+3", true, 3},
                      // The full sync's period, in milliseconds; empty is the default of six hours.
                      NumberCase{"WHORLNODE_FULL_SYNC_INTERVAL", "", true, 21'600'000},
                      NumberCase{"WHORLNODE_FULL_SYNC_INTERVAL", "0", true, 0},
                      NumberCase{"WHORLNODE_FULL_SYNC_INTERVAL", "90", true, 90'000},
                      NumberCase{"WHORLNODE_FULL_SYNC_INTERVAL", "90s", true, 90'000},
                      NumberCase{"WHORLNODE_FULL_SYNC_INTERVAL", "5m", true, 300'000},
                      NumberCase{"WHORLNODE_FULL_SYNC_INTERVAL", "2h", true, 7'200'000},
                      NumberCase{"WHORLNODE_FULL_SYNC_INTERVAL", "h", false, 0},
                      NumberCase{"WHORLNODE_FULL_SYNC_INTERVAL", "1d", false, 0},
                      NumberCase{"WHORLNODE_FULL_SYNC_INTERVAL", "-5m", false, 0},
                      NumberCase{"WHORLNODE_FULL_SYNC_INTERVAL", "99999999999h", false, 0}));

// Such a value counts as unset before any number parsing takes place. That is why the port falls
// back to 1883 here, although an empty port is refused in the table above.
TEST(Config, ANonUtf8NumberFallsBackToTheDefault) {
  auto c = read_ok({{"WHORLNODE_MQTT_PORT", kNotUtf8}, {"WHORLNODE_SERIAL_BAUD", kNotUtf8}});
  EXPECT_EQ(c.mqtt_port, 1883);
  EXPECT_FALSE(c.serial_baud);
}

// The variables go through a sorted map, so the order in which they are written here has no
// effect. What decides is the order in which read_config asks for them.
TEST(Config, TheFirstBadValueInReadingOrderWins) {
  EXPECT_EQ(failure_of({{"WHORLNODE_READ_RETRIES", "x"}, {"WHORLNODE_MQTT_PORT", "y"}}),
            "WHORLNODE_MQTT_PORT must be parseable");
  // The log filter is read before everything else.
  EXPECT_EQ(failure_of({{"WHORLNODE_SERIAL_BAUD", "fast"}, {"WHORLNODE_LOG", "whorlnode=loud"}}),
            "WHORLNODE_LOG must be parseable");
  // A bad mode is not a reading failure: start-up reports it later.
  EXPECT_EQ(failure_of({{"WHORLNODE_MODE", "Normal"}, {"WHORLNODE_READ_RETRIES", "256"}}),
            "WHORLNODE_READ_RETRIES must be parseable");
}

TEST(Config, TextRules) {
  // Text with default keeps an empty value; optional text treats it as absent.
  auto c = read_ok({{"WHORLNODE_COUCHDB_DB", ""},
                    {"WHORLNODE_SERIAL_PORT", ""},
                    {"WHORLNODE_MQTT_HOST", kNotUtf8},
                    {"WHORLNODE_MODE", "vord"},
                    {"WHORLNODE_CONTAINER_ID", kNotUtf8}});
  EXPECT_EQ(c.couchdb_db, "");
  EXPECT_FALSE(c.serial_path);
  EXPECT_EQ(c.mqtt_host, "127.0.0.1");
  ASSERT_TRUE(c.mode);
  // The container id was not UTF-8 and so counts as unset, which leaves the vord mode without a
  // container. std::get would throw if the mode were another one.
  EXPECT_FALSE(std::get<VordModeConfig>(*c.mode).container);
}

// The value is neither trimmed nor folded to lower case, and an empty one does not fall back to
// "normal". For the empty value the message has two spaces in a row, one before and one after the
// missing text.
TEST(Config, ModeIsExactAndCaseSensitiveAndKeptForLater) {
  for (std::string bad : {"Normal", "VORD", " normal", ""}) {
    auto c = read_ok({{"WHORLNODE_MODE", bad}});
    EXPECT_EQ(c.mode_text, bad);
    ASSERT_FALSE(c.mode) << bad;
    EXPECT_EQ(c.mode.error().message(), "unknown WHORLNODE_MODE: " + bad + " (expected 'normal' or 'vord')");
  }
}

// Each mode reads its own variables and no other mode's.
TEST(Config, ModeSettings) {
  // None of these four is a mode or container id, so each test below adds those itself. "people"
  // differs from the default "users", which shows that the value was really taken from the map.
  const std::map<std::string, std::string> all = {
      {"WHORLNODE_USERS_DB", "people"},       {"WHORLNODE_CREDENTIALS_DB", "creds"},
      {"WHORLNODE_CONTAINERS_DB", "boxes"},   {"WHORLNODE_CONTRACT_CACHE", "/var/c.json"}};
  // Adds the common variables to those given. insert leaves existing keys alone, so a value in
  // extra would win over one in all.
  auto with = [&all](std::map<std::string, std::string> extra) {
    extra.insert(all.begin(), all.end());
    return extra;
  };
  // Returns the names that read_config looked up, whether or not they were set. The recording
  // lookup refers to locals of this lambda, so it may be used only during the call.
  auto asked_by = [](std::map<std::string, std::string> vars) {
    std::set<std::string> asked;
    auto inner = env_of(std::move(vars));
    EnvLookup recording = [&](std::string_view name) {
      asked.insert(std::string(name));
      return inner(name);
    };
    EXPECT_TRUE(read_config(recording));
    return asked;
  };

  auto normal = read_ok(with({}));
  ASSERT_TRUE(normal.mode);
  EXPECT_EQ(mode_of(*normal.mode), Mode::Normal);
  EXPECT_EQ(std::get<NormalModeConfig>(*normal.mode).users_db, "people");
  auto normal_asked = asked_by(with({}));
  // Credentials are set in the map, so their absence from the asked names shows that they were not
  // looked up, not merely that they were missing.
  EXPECT_FALSE(normal_asked.contains("WHORLNODE_CREDENTIALS_DB"));
  EXPECT_FALSE(normal_asked.contains("WHORLNODE_CONTAINER_ID"));

  auto vord = read_ok(with({{"WHORLNODE_MODE", "vord"}, {"WHORLNODE_CONTAINER_ID", "box-7"}}));
  ASSERT_TRUE(vord.mode);
  EXPECT_EQ(mode_of(*vord.mode), Mode::Vord);
  // The reference points into vord, which has to stay alive and unchanged while the checks below
  // use it.
  const auto& settings = std::get<VordModeConfig>(*vord.mode);
  EXPECT_EQ(settings.credentials_db, "creds");
  ASSERT_TRUE(settings.container);
  EXPECT_EQ(settings.container->id, "box-7");
  EXPECT_EQ(settings.container->containers_db, "boxes");
  EXPECT_EQ(settings.container->contract_cache, "/var/c.json");
  EXPECT_FALSE(asked_by(with({{"WHORLNODE_MODE", "vord"}, {"WHORLNODE_CONTAINER_ID", "box-7"}}))
                   .contains("WHORLNODE_USERS_DB"));

  // Without a container neither its database nor its cache is read.
  auto no_container = asked_by(with({{"WHORLNODE_MODE", "vord"}}));
  EXPECT_FALSE(no_container.contains("WHORLNODE_CONTAINERS_DB"));
  EXPECT_FALSE(no_container.contains("WHORLNODE_CONTRACT_CACHE"));
  // A mode that does not parse reads no mode's variables.
  auto unknown = asked_by(with({{"WHORLNODE_MODE", "Vord"}}));
  EXPECT_FALSE(unknown.contains("WHORLNODE_USERS_DB"));
  EXPECT_FALSE(unknown.contains("WHORLNODE_CREDENTIALS_DB"));
}

// Trimming goes beyond ASCII: the third row wraps the word in a no-break space (U+00A0) and an
// ideographic space (U+3000). Every other text, including "0", "no" and the empty value, leaves
// the flag on, so a misspelt "false" does not switch it off.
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
    EXPECT_EQ(read_ok({{"WHORLNODE_RECONCILE_ON_STARTUP", value}}).reconcile_on_startup, on) << "'" << value << "'";
  }
}

// A filter the operator wrote is used as written; one that does not parse
// stops the service instead of silently logging something else.
TEST(Config, LogFilter) {
  // When ok is false the third field is not looked at, because there is no Config to ask.
  struct Case {
    std::string value;
    bool ok;
    bool detect_debug;  // whether whorlnode::detect writes debug lines under it
  };
  // A level given for whorlnode also covers whorlnode::detect, and trace includes debug. A lone
  // space is refused although an empty value is accepted, so blanks are not trimmed away first.
  // One bad entry refuses the whole filter, even after a good one, as in "whorlnode=debug,=info".
  for (const auto& [value, ok, detect_debug] : std::initializer_list<Case>{
           {"whorlnode=debug", true, true},
           {"corva_whorlnode=info,whorlnode::detect=trace", true, true},
           {"warn", true, false},
           {"", true, false},        // empty: the default, like an unset value
           {kNotUtf8, true, false},  // not UTF-8: the default, like every text setting
           {"whorlnode=loud", false, false},
           {"whorlnode=debug,=info", false, false},
           {" ", false, false},
           {",,", false, false}}) {
    auto c = read_config(env_of({{"WHORLNODE_LOG", value}}));
    if (!ok) {
      ASSERT_FALSE(c) << "'" << value << "'";
      EXPECT_EQ(c.error().message(), "WHORLNODE_LOG must be parseable");
      // The fatal line itself goes through the default filter.
      EXPECT_TRUE(c.error().log_filter.enabled("corva_whorlnode", Level::error));
      continue;
    }
    ASSERT_TRUE(c) << "'" << value << "': " << c.error().message();
    EXPECT_EQ(c->log_filter.enabled("whorlnode::detect", Level::debug), detect_debug) << "'" << value << "'";
  }
}

// A bad value after the filter is reported through the filter the operator
// asked for, as every other line is.
TEST(Config, AFailureKeepsTheFilterReadBeforeIt) {
  // The default filter lets errors of corva_whorlnode through, as the test above shows. Their
  // being off here therefore proves that the error carries the operator's filter and not the
  // default.
  auto c = read_config(env_of({{"WHORLNODE_LOG", "corva_whorlnode=off"}, {"WHORLNODE_MQTT_PORT", "x"}}));
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().log_filter.enabled("corva_whorlnode", Level::error));
}

// The reader's name in the trail: set, it stands; unset, readers that kept
// the default client id are told apart by their host names.
TEST(Config, TrailReaderNameDefaultsToTheHostNameUnderTheDefaultClientId) {
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the name is
  // terminated even if it had to be cut.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    std::map<std::string, std::string> vars;
    std::string reader;
  };
  // The rows give the order of precedence: the reader name if set, then a client id that differs
  // from the default, then the host name.
  const std::vector<Case> cases = {
      {{}, host},
      {{{"WHORLNODE_MQTT_CLIENT_ID", "cabinet-7"}}, "cabinet-7"},
      {{{"WHORLNODE_READER_NAME", "door-3"}}, "door-3"},
      {{{"WHORLNODE_READER_NAME", "door-3"}, {"WHORLNODE_MQTT_CLIENT_ID", "cabinet-7"}}, "door-3"},
  };
  // Each case is copied because the trail's database is added to its variables. Without that
  // variable there is no trail at all, as the last check shows.
  for (auto c : cases) {
    c.vars["WHORLNODE_TRAIL_DB"] = "access_trail";
    auto config = read_ok(c.vars);
    ASSERT_TRUE(config.trail);
    EXPECT_EQ(config.trail->reader_name, c.reader);
  }
  EXPECT_FALSE(read_ok({}).trail);
}

// A password file group or others may read is named in a WARN line (by its
// setting), never refused; one only its owner reads is not.
TEST(Config, PasswordFilesReadableByOthersAreNamed) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("whorlnode-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    ::mode_t mode;
    bool named;
  };
  // 0640 adds the group's read bit and 0604 the others' read bit, so each of the two is tested on
  // its own.
  for (const Case c : {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0604, true}}) {
    const auto path = (dir / "couch.password").string();
    std::ofstream(path) << "secret-pw\n";
    // The mode is set explicitly because the one a new file gets depends on the process's umask.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const auto vars = std::map<std::string, std::string>{{"WHORLNODE_COUCHDB_PASSWORD_FILE", path},
                                                         {"WHORLNODE_COUCHDB_URL", "http://whorlnode@127.0.0.1:5984"}};
    auto config = read_config(env_of(vars));
    ASSERT_TRUE(config) << config.error().message();  // read all the same
    // The capture has to exist before the call whose lines it should hold. Creating it after
    // read_config keeps the count below to what warn_about_password_files logs.
    whorlnode::log::Capture logs;
    warn_about_password_files(env_of(vars));
    const auto said = logs.find("password file readable by group or others; make it readable by the service only");
    ASSERT_EQ(said.size(), c.named ? 1u : 0u) << std::oct << c.mode;
    if (c.named) {
      EXPECT_EQ(said[0].level, Level::warn);
      EXPECT_EQ(said[0].field("setting"), "WHORLNODE_COUCHDB_PASSWORD_FILE");
      // The warning may name the setting, but no field may carry the file's content.
      for (const auto& f : said[0].fields) EXPECT_EQ(f.value.find("secret-pw"), std::string::npos);
    }
  }
  std::filesystem::remove_all(dir);
}
