// The broker's and CouchDB's access settings: user name, password files (or
// systemd's credentials), TLS files; and no secret in any error text.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/config.hpp"

using namespace whorlnode::app;

namespace {

// Distinctive enough that finding it in an error text means it leaked. Its own colon gives the URL
// in the last row of the mistakes table a second colon before the @.
const std::string kSecret = "S3cret:pa55-w0rd";

// Gives a test its own directory for password files and a configuration read from a map instead of
// the process environment, so variables set on the machine cannot change a result.
class AccessConfig : public ::testing::Test {
 protected:
  std::filesystem::path dir;

  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel from sharing files.
    dir = std::filesystem::temp_directory_path() /
          ("whorlnode-access-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir / "credentials");
  }
  // Runs even when a failed ASSERT has ended the test body early.
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Returns the path so that a table row can create its file in place. A second call with the same
  // name overwrites the first file.
  std::string file(const std::string& name, const std::string& text) {
    const auto path = dir / name;
    // Binary mode keeps "\n" and "\r\n" exactly as given, which the line-end cases depend on. The
    // temporary stream closes at the end of the statement, so the text is written before the path
    // is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  static EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The lookup owns its map, so it stays valid after env_of() returns. An absent name gives
    // nullopt, whereas a variable set to nothing gives an empty string; TlsSettings uses the
    // latter.
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST_F(AccessConfig, NothingSetIsAnonymousPlainTcpAndTheUrlAsItIs) {
  // An empty environment must still be a valid configuration: no setting is mandatory.
  auto c = read_config(env_of({}));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->mqtt_access.username);
  EXPECT_FALSE(c->mqtt_access.password);
  EXPECT_FALSE(c->mqtt_access.tls);
  EXPECT_FALSE(c->mqtt_access.ca_file);
  EXPECT_FALSE(c->couchdb_access.ca_file);
  EXPECT_FALSE(c->couchdb_access.password);
  // A credentials directory alone changes nothing: no user asks for a password.
  file("credentials/mqtt-password", kSecret);
  file("credentials/couchdb-password", kSecret);
  // Both credential files exist by now, yet there is neither an MQTT user name nor a user in the
  // default CouchDB URL, so neither file may be taken up.
  auto with_credentials = read_config(env_of({{"CREDENTIALS_DIRECTORY", (dir / "credentials").string()}}));
  ASSERT_TRUE(with_credentials);
  EXPECT_FALSE(with_credentials->mqtt_access.password);
  EXPECT_FALSE(with_credentials->couchdb_access.password);
}

TEST_F(AccessConfig, PasswordsComeFromFilesOrCredentialsWithoutTheLineEnd) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    // The expected passwords. nullopt means that none is set, which is not equal to an empty
    // password.
    std::optional<std::string> mqtt;
    std::optional<std::string> couch;
  };
  const std::string credentials = (dir / "credentials").string();
  // One credential ends in a newline and the other does not, so both forms are covered for
  // credentials as well.
  file("credentials/mqtt-password", "from-credential\n");
  file("credentials/couchdb-password", "couch-credential");
  // The file() calls all run while the table is built, before the first row is checked, so the
  // rows need different file names; a shared one would leave them all with the last text. At most
  // one line end is dropped: a file holding the secret and "\n\n" gives the secret and "\n".
  const std::vector<Case> cases = {
      {"file with newline",
       {{"WHORLNODE_MQTT_USERNAME", "svc"}, {"WHORLNODE_MQTT_PASSWORD_FILE", file("a", kSecret + "\n")}},
       kSecret, std::nullopt},
      {"file with CRLF", {{"WHORLNODE_MQTT_USERNAME", "svc"}, {"WHORLNODE_MQTT_PASSWORD_FILE", file("b", kSecret + "\r\n")}},
       kSecret, std::nullopt},
      {"only one newline dropped",
       {{"WHORLNODE_MQTT_USERNAME", "svc"}, {"WHORLNODE_MQTT_PASSWORD_FILE", file("c", kSecret + "\n\n")}},
       kSecret + "\n", std::nullopt},
      {"credential when the file setting is unset",
       {{"WHORLNODE_MQTT_USERNAME", "svc"}, {"CREDENTIALS_DIRECTORY", credentials}}, "from-credential", std::nullopt},
      {"the file setting wins over the credential",
       {{"WHORLNODE_MQTT_USERNAME", "svc"}, {"WHORLNODE_MQTT_PASSWORD_FILE", file("d", kSecret)},
        {"CREDENTIALS_DIRECTORY", credentials}},
       kSecret, std::nullopt},
      {"user without password", {{"WHORLNODE_MQTT_USERNAME", "svc"}}, std::nullopt, std::nullopt},
      {"CouchDB user in the URL, password from a file",
       {{"WHORLNODE_COUCHDB_URL", "https://admin@db:6984"}, {"WHORLNODE_COUCHDB_PASSWORD_FILE", file("e", kSecret + "\n")}},
       std::nullopt, kSecret},
      {"CouchDB credential",
       {{"WHORLNODE_COUCHDB_URL", "https://admin@db:6984"}, {"CREDENTIALS_DIRECTORY", credentials}}, std::nullopt,
       "couch-credential"},
      {"CouchDB URL with its own password ignores the credential",
       {{"WHORLNODE_COUCHDB_URL", "https://admin:pw@db:6984"}, {"CREDENTIALS_DIRECTORY", credentials}}, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = read_config(env_of(c.vars));
    // The message is evaluated only when the assertion fails, which is when there is an error to
    // read. A failure here ends the test, so later rows are not tried.
    ASSERT_TRUE(config) << c.name << ": " << config.error().message();
    // Both passwords are compared in every row, so an MQTT row also shows that no CouchDB password
    // appeared. The rows with a credentials directory need this, since it holds a file for each of
    // the two.
    EXPECT_EQ(config->mqtt_access.password, c.mqtt) << c.name;
    EXPECT_EQ(config->couchdb_access.password, c.couch) << c.name;
  }
}

TEST_F(AccessConfig, TlsSettings) {
  // The test creates no files at these paths: the settings are expected back as given, without the
  // files having to exist.
  auto c = read_config(env_of({{"WHORLNODE_MQTT_TLS", "true"},
                                       {"WHORLNODE_MQTT_CA_FILE", "/etc/ca.crt"},
                                       {"WHORLNODE_MQTT_CERT_FILE", "/etc/c.crt"},
                                       {"WHORLNODE_MQTT_KEY_FILE", "/etc/c.key"},
                                       {"WHORLNODE_COUCHDB_CA_FILE", "/etc/couch.crt"}}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->mqtt_access.tls);
  EXPECT_EQ(c->mqtt_access.ca_file, "/etc/ca.crt");
  EXPECT_EQ(c->mqtt_access.cert_file, "/etc/c.crt");
  EXPECT_EQ(c->mqtt_access.key_file, "/etc/c.key");
  EXPECT_EQ(c->couchdb_access.ca_file, "/etc/couch.crt");
  // An empty value counts as off, like "false". Other spellings such as "yes" or "TRUE" are
  // errors, as the mistakes table shows.
  for (const char* off : {"false", ""}) {
    auto plain = read_config(env_of({{"WHORLNODE_MQTT_TLS", off}}));
    ASSERT_TRUE(plain) << off;
    EXPECT_FALSE(plain->mqtt_access.tls) << off;
  }
}

// Every mistake is one clear line naming the setting, and no line ever holds
// what a password file holds.
TEST_F(AccessConfig, MistakesAreRefusedWithoutTheSecret) {
  const std::string secret_file = file("secret", kSecret + "\n");
  struct Case {
    std::map<std::string, std::string> vars;
    // The start of the expected message, which also labels the row when it fails.
    std::string text;
  };
  // Naming a password file without a user is an error, although a credential without a user is
  // merely ignored. The file with only "\n" is empty once its line end is dropped, hence "holds no
  // password". In the last row the secret sits in the URL as well as in the file, so the message
  // must not quote the URL either.
  const std::vector<Case> cases = {
      {{{"WHORLNODE_MQTT_PASSWORD_FILE", secret_file}}, "WHORLNODE_MQTT_PASSWORD_FILE needs WHORLNODE_MQTT_USERNAME"},
      {{{"WHORLNODE_MQTT_USERNAME", "svc"}, {"WHORLNODE_MQTT_PASSWORD_FILE", (dir / "absent").string()}},
       "WHORLNODE_MQTT_PASSWORD_FILE: cannot read " + (dir / "absent").string() + ": No such file or directory"},
      {{{"WHORLNODE_MQTT_USERNAME", "svc"}, {"WHORLNODE_MQTT_PASSWORD_FILE", file("empty", "\n")}},
       "WHORLNODE_MQTT_PASSWORD_FILE: " + (dir / "empty").string() + " holds no password"},
      {{{"WHORLNODE_MQTT_USERNAME", "svc"}, {"WHORLNODE_MQTT_PASSWORD_FILE", dir.string()}},
       "WHORLNODE_MQTT_PASSWORD_FILE: cannot read " + dir.string()},
      {{{"WHORLNODE_MQTT_TLS", "yes"}}, "WHORLNODE_MQTT_TLS must be true or false"},
      {{{"WHORLNODE_MQTT_TLS", "TRUE"}}, "WHORLNODE_MQTT_TLS must be true or false"},
      {{{"WHORLNODE_MQTT_CA_FILE", "/etc/ca.crt"}}, "WHORLNODE_MQTT_CA_FILE is set but WHORLNODE_MQTT_TLS is not true"},
      {{{"WHORLNODE_MQTT_TLS", "true"}, {"WHORLNODE_MQTT_CERT_FILE", "/etc/c.crt"}},
       "WHORLNODE_MQTT_CERT_FILE and WHORLNODE_MQTT_KEY_FILE go together"},
      {{{"WHORLNODE_COUCHDB_PASSWORD_FILE", secret_file}},
       "WHORLNODE_COUCHDB_PASSWORD_FILE needs a user in WHORLNODE_COUCHDB_URL (http://USER@host:5984)"},
      {{{"WHORLNODE_COUCHDB_URL", "http://admin:" + kSecret + "@db:5984"}, {"WHORLNODE_COUCHDB_PASSWORD_FILE", secret_file}},
       "WHORLNODE_COUCHDB_PASSWORD_FILE is set but WHORLNODE_COUCHDB_URL carries a password as well"},
  };
  for (const auto& c : cases) {
    auto config = read_config(env_of(c.vars));
    ASSERT_FALSE(config) << c.text;
    // Only the beginning is compared, because the row that names a directory leaves the system's
    // reason after the path open.
    EXPECT_TRUE(config.error().message().starts_with(c.text)) << config.error().message();
    // Checked on the full message, including whatever follows the compared beginning.
    EXPECT_EQ(config.error().message().find(kSecret), std::string::npos) << config.error().message();
  }
}

}  // namespace
