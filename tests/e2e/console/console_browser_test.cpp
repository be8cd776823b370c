// The console's page in the system's Chromium against the built console, the
// built service, real mosquitto, real PouchDB Server and the reader
// simulator: one script per screen (tests/browser/<screen>.mjs), in the order
// a person goes through them. A script asks for the finger on the reader on
// its standard output; this test moves the simulated finger for it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/mosquitto_client.hpp"
#include "support/person_at_reader.hpp"
#include "support/service_world.hpp"
#include "support/test_helpers.hpp"
#include "trail/access_doc.hpp"

using namespace std::chrono_literals;
using namespace whorlnode;
using namespace whorlnode::testing;
using nlohmann::json;

namespace {

constexpr const char* kDoor = "lobby";
constexpr const char* kEnrolled = "alice";
constexpr const char* kFinger = "alice-index";
// Another person whose identifications of yesterday are in the trail before
// the console starts: enough rows for three pages of ten.
constexpr const char* kSeeded = "bob";
constexpr int kSeededRows = 25;

struct Login {
  std::string user;
  std::string role;
  std::string password;
};

std::string fresh_password() {
  std::random_device device;
  return fmt::format("pw-{:08x}{:08x}", device(), device());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConsoleInBrowser : public ::testing::Test, protected ServiceWorld {
 protected:
  std::string trail_db = couch.fresh_db("trail");
  std::filesystem::path users_file = work_dir / "console-users";
  Login op{"olga", "operator", fresh_password()};
  Login viewer{"victor", "viewer", fresh_password()};
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<ChildProcess> console;
  std::string console_url;
  std::unique_ptr<MqttTestClient> bus;

  ConsoleInBrowser() : ServiceWorld({.tag = "console-e2e"}) {
    add_user(kEnrolled, {.name = "Alice"});
    add_user(kSeeded, {.name = "Bob"});
  }

  void TearDown() override {
    console.reset();
    service.reset();
  }

  static std::string console_path() { return binary_dir() + "/whorlnode-console"; }

  // The day of the seeded rows, "YYYY-MM-DD".
  std::string seeded_day;

  void seed_trail() {
    couch.create_db(trail_db);
    using namespace std::chrono;
    const auto yesterday = floor<days>(system_clock::now()) - days{1};
    seeded_day = trail::utc_millis(yesterday).substr(0, 10);
    std::vector<json> docs;
    for (int i = 0; i < kSeededRows; ++i) {
      const auto at = trail::utc_millis(yesterday + hours{(i * 5) % 24} + minutes{i});
      docs.push_back(json{{"_id", trail::document_id(kDoor, at, "5eed0000", i)},
                          {"type", "access"},
                          {"reader", kDoor},
                          {"at", at},
                          {"event", "identified"},
                          {"via", "v2"},
                          {"user_id", kSeeded},
                          {"position", 7}});
    }
    couch.put_docs(trail_db, docs);
  }

  void start_service() {
    namespace v = app::env;
    auto vars = env();
    vars.set(v::kTrailDb, trail_db).set(v::kReaderName, kDoor).set(v::kTrailSpool, (work_dir / "trail.spool").string());
    service = start_serving(vars);
  }

  // `whorlnode-console passwd`, the password on its standard input.
  void add_account(const Login& login) {
    const auto input = work_dir / ("passwd-" + login.user);
    std::ofstream(input) << login.password << "\n";
    ::chmod(input.c_str(), 0600);
    ChildProcess::Options options;
    options.argv = {"/bin/sh", "-c", R"(exec "$0" "$@" <"$PASSWD_IN")", console_path(), "passwd", login.user,
                    "--role", login.role, "--users", users_file.string()};
    options.env = {{"PASSWD_IN", input.string()}};
    ChildProcess passwd(std::move(options));
    const auto status = passwd.wait(30s);
    std::filesystem::remove(input);
    ASSERT_TRUE(status) << passwd.output();
    ASSERT_EQ(*status, 0) << passwd.output();
    EXPECT_EQ(passwd.output().find(login.password), std::string::npos) << "passwd shows the password";
  }

  void start_console() {
    ChildProcess::Options options;
    options.argv = {console_path(),
                    "--door", kDoor,
                    "--port", std::to_string(broker.port()),
                    "--couchdb", couch.url(),
                    "--trail-db", trail_db,
                    "--users", users_file.string(),
                    "--web", source_dir() + "/tools/console/web",
                    "--listen", "127.0.0.1:" + std::to_string(free_tcp_port())};
    options.working_dir = work_dir.string();
    console = std::make_unique<ChildProcess>(std::move(options));
    ASSERT_TRUE(console->wait_for_output("whorlnode-console: serving http://", 30s)) << console->output();
    std::smatch url;
    const auto out = console->output();
    ASSERT_TRUE(std::regex_search(out, url, std::regex(R"(whorlnode-console: serving (http://[^\s]+))"))) << out;
    console_url = url[1];
  }

  // Carries out what a screen's script asks on its standard output.
  void answer(const std::string& line) {
    if (line.starts_with("sim: press ")) sim.press(line.substr(std::string("sim: press ").size()));
    else if (line == "sim: lift") sim.lift();
    else if (line == "identify: on") bus->publish("/whorlnode/enable", "");
    else if (line == "identify: off") bus->publish("/whorlnode/disable", "");
  }

  // The screens' pictures go to the build folder, so that a run of the suite
  // leaves the checkout as it was; WHORLNODE_CONSOLE_SCREENSHOTS=docs/console
  // (the README's pictures) renews them.
  static std::string shots_dir() {
    const char* asked = std::getenv("WHORLNODE_CONSOLE_SCREENSHOTS");
    std::filesystem::path dir = asked && *asked ? std::filesystem::path(asked)
                                               : std::filesystem::path(binary_dir()) / "console-screenshots";
    if (dir.is_relative()) dir = std::filesystem::path(source_dir()) / dir;
    std::filesystem::create_directories(dir);
    return dir.string();
  }

  // Runs tests/browser/<screen>.mjs to its end; its exit status.
  int run_screen(const std::string& screen) {
    ChildProcess::Options options;
    options.argv = {"node", source_dir() + "/tests/browser/" + screen + ".mjs"};
    options.env = {{"CONSOLE_URL", console_url},
                   {"CONSOLE_DOOR", kDoor},
                   {"CONSOLE_OPERATOR", op.user},
                   {"CONSOLE_OPERATOR_PASSWORD", op.password},
                   {"CONSOLE_VIEWER", viewer.user},
                   {"CONSOLE_VIEWER_PASSWORD", viewer.password},
                   {"CONSOLE_ENROLL_USER", kEnrolled},
                   {"CONSOLE_FINGER", kFinger},
                   {"CONSOLE_SEEDED_USER", kSeeded},
                   {"CONSOLE_SEEDED_ROWS", std::to_string(kSeededRows)},
                   {"CONSOLE_SEEDED_DAY", seeded_day},
                   {"CONSOLE_SCREENSHOTS", shots_dir()}};
    ChildProcess script(std::move(options));
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    for (bool running = true; running;) {
      running = script.running() && std::chrono::steady_clock::now() < deadline;
      const auto out = script.output();
      const auto lines = lines_of(out);
      // The last line may still be being written, unless the script is gone.
      const std::size_t complete = running && !out.empty() && !out.ends_with("\n") ? lines.size() - 1 : lines.size();
      for (; done < complete; ++done) answer(lines[done]);
      if (running) std::this_thread::sleep_for(20ms);
    }
    const auto status = script.wait(5s);
    EXPECT_TRUE(status) << screen << " did not end:\n" << script.output();
    EXPECT_EQ(status.value_or(-1), 0) << screen << ":\n"
                         << script.output() << "\n---- console ----\n"
                         << console->output();
    return status.value_or(-1);
  }
};

TEST_F(ConsoleInBrowser, EveryScreenAsAPersonUsesIt) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "no /usr/bin/chromium: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(source_dir() + "/tests/browser/node_modules/playwright-core"))
      << "the browser tests' packages are missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(source_dir() + "/tools/console/web/vendor/uPlot.iife.min.js"))
      << "the page's uPlot is missing: run scripts/setup";

  seed_trail();
  start_service();
  add_account(op);
  add_account(viewer);
  start_console();
  bus = std::make_unique<MqttTestClient>(broker.port(), "console-e2e-bus");

  // In order: the enrollment makes the person whom the live feed sees, the
  // trail finds, and the people screen deletes at last.
  for (const char* screen : {"login", "doors", "enroll", "live", "trail", "people"}) {
    SCOPED_TRACE(screen);
    if (std::string(screen) == "enroll") {
      PersonAtReader person(broker.port(), sim, kFinger);
      run_screen(screen);
    } else {
      run_screen(screen);
    }
    EXPECT_TRUE(std::filesystem::exists(shots_dir() + "/" + screen + ".png"));
  }

  // The reader was really emptied by the last screen.
  EXPECT_FALSE(sim.slot(0));
  // Nothing the console wrote holds a password, nor does its users file.
  const auto accounts = read_file(users_file);
  for (const auto* login : {&op, &viewer}) {
    EXPECT_EQ(console->output().find(login->password), std::string::npos);
    EXPECT_EQ(accounts.find(login->password), std::string::npos);
    EXPECT_NE(accounts.find(login->user + ":" + login->role + ":pbkdf2-sha256:"), std::string::npos) << accounts;
  }
}

}  // namespace
