// whorlnode-console's command line and environment: what they set, and the
// one line a wrong value gets.

#include <gtest/gtest.h>

#include "console/settings.hpp"
#include "console_fixture.hpp"

namespace whorlnode::console::testing {
namespace {

// One row: the arguments without the program's name, the only variables the parser can see, and
// the outcome as text. Text lets commands of different types and errors share one table.
struct SettingsCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // The "error: " prefix belongs to the table, not to the parser's message; it picks the branch in
  // the loop and is cut off before comparing.
  std::string expected;  // a summary of what was set, or "error: ..."
};

// Flattens whichever command was parsed into one line. An unset optional becomes "-", which keeps
// "not given" apart from an empty value.
std::string summary(const ConsoleCommand& command) {
  if (std::holds_alternative<ShowHelp>(command)) return "help";
  if (auto* p = std::get_if<Passwd>(&command))
    return "passwd " + p->user + " role=" + (p->role ? std::string(role_name(*p->role)) : "-") + " users=" + p->users_file;
  // Help and passwd have returned by now, so only Serve is left; std::get would throw on any other
  // alternative.
  const auto& s = std::get<Serve>(command);
  auto v = [](const std::optional<std::string>& o) { return o ? *o : std::string("-"); };
  // Every row compares this whole line, so an option that also disturbs a neighbouring setting is
  // noticed. A new setting is covered by the rows only once it is added here.
  return "listen=" + s.server.listen_host + ":" + std::to_string(s.server.listen_port) + " users=" + s.server.users_file +
         " tls=" + v(s.server.tls_cert) + "," + v(s.server.tls_key) + " mqtt=" + s.site.mqtt_host + ":" +
         std::to_string(s.site.mqtt_port) + " user=" + v(s.site.mqtt_security.username) +
         " pw=" + v(s.site.mqtt_security.password) + " mqtt-tls=" + (s.site.mqtt_security.tls ? "yes" : "no") +
         " layout=" + s.site.layout + " door=" + v(s.site.single_door) + " couchdb=" + s.site.couchdb_url +
         " couch-pw=" + v(s.site.couchdb_password) + " db=" + s.site.trail_db;
}

// Runs every row through the same parser call, with real files for the options that read them.
// Files are written first because the table holds their paths.
TEST(ConsoleSettings, OptionsEnvironmentAndTheirErrors) {
  TempDir dir;
  // The files end in a newline but the rows expect "pw=secret", so the line end must not become
  // part of the password.
  const auto pw = dir.file("pw", "secret\n");
  const auto couch_pw = dir.file("couch-pw", "couch-secret\n");
  const auto creds = (dir.path() / "creds").string();
  // The returned path is not kept: the parser has to find this file itself, by its name under
  // CREDENTIALS_DIRECTORY.
  dir.file("creds/mqtt-password", "from-credentials\n");
  dir.file("creds/console-tls-key", "KEY\n");
  // Neither this nor the key is real PEM, and rows using them still succeed: parsing needs
  // readable files, not valid ones.
  const auto cert = dir.file("cert.pem", "CERT\n");
  const auto key = dir.file("key.pem", "KEY\n");
  const std::string defaults =
      "listen=127.0.0.1:8480 users=/etc/whorlnode/console-users tls=-,- mqtt=127.0.0.1:1883 user=- pw=- mqtt-tls=no "
      "layout=site/{door}/ door=- couchdb=http://127.0.0.1:5984 couch-pw=- db=access_trail";
  // For the broker's port, option 1884 wins over the variable's 1999. "[::1]:9000" loses its
  // brackets and gives host ::1 with port 9000. Passwords appear as the file's content,
  // certificate and key as paths. Ports 0 and 99999 lie outside 1-65535, and the message names the
  // option or variable that held the bad value. A CouchDB user without a password is accepted and
  // leaves "couch-pw=-".
  const std::vector<SettingsCase> cases = {
      {{}, {}, defaults},
      {{"--help"}, {}, "help"},
      {{"--listen", "[::1]:9000", "--host=broker", "--port", "8883", "--door", "front"},
       {},
       "listen=::1:9000 users=/etc/whorlnode/console-users tls=-,- mqtt=broker:8883 user=- pw=- mqtt-tls=no "
       "layout=site/{door}/ door=front couchdb=http://127.0.0.1:5984 couch-pw=- db=access_trail"},
      // The console's own variable over the service's, an option over both.
      {{"--port", "1884"},
       {{"WHORLNODE_CONSOLE_HOST", "console-broker"}, {"WHORLNODE_MQTT_HOST", "service-broker"},
        {"WHORLNODE_MQTT_PORT", "1999"}, {"WHORLNODE_TRAIL_DB", "trail2"}, {"WHORLNODE_CONSOLE_LISTEN", "0.0.0.0:80"}},
       "listen=0.0.0.0:80 users=/etc/whorlnode/console-users tls=-,- mqtt=console-broker:1884 user=- pw=- "
       "mqtt-tls=no layout=site/{door}/ door=- couchdb=http://127.0.0.1:5984 couch-pw=- db=trail2"},
      {{"--username", "controller", "--password-file", pw, "--tls"},
       {},
       "listen=127.0.0.1:8480 users=/etc/whorlnode/console-users tls=-,- mqtt=127.0.0.1:1883 user=controller "
       "pw=secret mqtt-tls=yes layout=site/{door}/ door=- couchdb=http://127.0.0.1:5984 couch-pw=- db=access_trail"},
      // Secrets from systemd's credentials when their files are not named.
      {{"--username", "controller", "--tls-cert", cert, "--couchdb", "http://trail@couch:5984"},
       {{"CREDENTIALS_DIRECTORY", creds}},
       "listen=127.0.0.1:8480 users=/etc/whorlnode/console-users tls=" + cert + "," + creds +
           "/console-tls-key mqtt=127.0.0.1:1883 user=controller pw=from-credentials mqtt-tls=no layout=site/{door}/ "
           "door=- couchdb=http://trail@couch:5984 couch-pw=- db=access_trail"},
      {{"--username", "controller", "--tls-cert", cert, "--couchdb", "http://trail@couch:5984",
        "--couchdb-password-file", couch_pw},
       {{"CREDENTIALS_DIRECTORY", creds}},
       "listen=127.0.0.1:8480 users=/etc/whorlnode/console-users tls=" + cert + "," + creds +
           "/console-tls-key mqtt=127.0.0.1:1883 user=controller pw=from-credentials mqtt-tls=no layout=site/{door}/ "
           "door=- couchdb=http://trail@couch:5984 couch-pw=couch-secret db=access_trail"},
      {{"passwd", "olga", "--role", "operator", "--users", "/tmp/u"}, {}, "passwd olga role=operator users=/tmp/u"},
      {{"passwd", "olga"}, {{"WHORLNODE_CONSOLE_USERS", "/tmp/v"}}, "passwd olga role=- users=/tmp/v"},
      {{"passwd"}, {}, "error: passwd needs one user name"},
      {{"passwd", "olga", "--role", "admin"}, {}, "error: --role must be operator or viewer"},
      {{"passwd", "olga", "--listen", "1:2"}, {}, "error: unknown option '--listen'"},
      {{"--frobnicate"}, {}, "error: unknown option '--frobnicate'"},
      {{"serve"}, {}, "error: unexpected 'serve'"},
      {{"--listen", "8480"}, {}, "error: --listen must be HOST:PORT, e.g. 127.0.0.1:8480"},
      {{"--listen", "127.0.0.1:99999"}, {}, "error: --listen must be HOST:PORT, e.g. 127.0.0.1:8480"},
      {{}, {{"WHORLNODE_CONSOLE_LISTEN", "nowhere"}}, "error: WHORLNODE_CONSOLE_LISTEN must be HOST:PORT, e.g. 127.0.0.1:8480"},
      {{}, {{"WHORLNODE_MQTT_PORT", "0"}}, "error: WHORLNODE_MQTT_PORT must be a port number (1-65535)"},
      {{}, {{"WHORLNODE_MQTT_TLS", "yes"}}, "error: WHORLNODE_MQTT_TLS must be true or false"},
      {{"--tls=true"}, {}, "error: --tls takes no value"},
      {{"--host"}, {}, "error: --host needs a value"},
      {{"--host", ""}, {}, "error: --host must not be empty"},
      {{"--host", "a", "--host", "b"}, {}, "error: --host given twice"},
      {{"--password-file", pw}, {}, "error: --password-file needs --username"},
      {{"--username", "u", "--password-file", dir.path().string() + "/none"}, {}, "error: --password-file: cannot read"},
      {{"--cafile", "ca.pem"}, {}, "error: --cafile needs --tls"},
      {{"--tls", "--cert", "c.pem"}, {}, "error: --cert and --key go together"},
      {{"--tls-key", key}, {}, "error: --tls-key needs --tls-cert"},
      {{"--tls-cert", cert}, {}, "error: --tls-cert needs --tls-key (or the credential console-tls-key)"},
      {{"--tls-cert", dir.path().string() + "/none", "--tls-key", key}, {}, "error: --tls-cert: cannot read"},
      {{"--web", dir.path().string() + "/none"}, {}, "error: --web: " + dir.path().string() + "/none is not a folder"},
      {{"--prefix", "site/"}, {}, "error: --prefix must hold {door}, where each door's name goes"},
      {{"--door", "a/b"}, {}, "error: --door must be one topic level (no '/', '+' or '#')"},
      {{"--couchdb", "couch:5984"}, {}, "error: --couchdb must be an http:// or https:// URL"},
      {{"--couchdb", "http://u:pw@couch:5984"}, {}, "error: the CouchDB URL holds a password"},
      {{"--couchdb-password-file", couch_pw}, {}, "error: --couchdb-password-file needs a user in the CouchDB URL"},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so variables set on the machine running the tests
    // cannot change a row. Capturing c by reference is fine, as the function is used only within
    // this turn of the loop.
    const Env env = [&c](std::string_view name) -> std::optional<std::string> {
      // The map's keys are std::string and its default comparison takes no string_view, hence the
      // conversion.
      auto it = c.env.find(std::string(name));
      // The type is spelled out because nullopt and a plain string have no common type for the
      // conditional.
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto parsed = parse_console_command_line(c.args, env, dir.path());
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    if (c.expected.starts_with("error: ")) {
      // ASSERT, because error() below may only be read when parsing failed. The message after it
      // is evaluated only on failure, which is when *parsed holds a command.
      ASSERT_FALSE(parsed) << label << "gave " << summary(*parsed);
      // Errors that name a file end with the system's reason; the start is checked.
      EXPECT_TRUE(parsed.error().starts_with(c.expected.substr(7))) << label << "gave " << parsed.error();
      // Both password files contain "secret", so an error that quoted the content of either would
      // be caught here.
      EXPECT_EQ(parsed.error().find("secret"), std::string::npos) << label;
    } else {
      // Guards the dereference below; a failure here ends the whole test, and the rows after it
      // are not run.
      ASSERT_TRUE(parsed) << label << "gave " << parsed.error();
      EXPECT_EQ(summary(*parsed), c.expected) << label;
    }
  }
}

}  // namespace
}  // namespace whorlnode::console::testing
