// A locked-down site, end to end: mosquitto configured from deploy/ (TLS,
// passwords, the access list's three roles), the built service and
// whorlnode-ctl, PouchDB Server (behind stunnel for CouchDB over TLS) and the
// reader simulator.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "reader-sim/simulator.hpp"
#include "support/pouchdb_server.hpp"
#include "support/secure_site.hpp"
#include "support/service_process.hpp"
#include "support/service_world.hpp"

using namespace std::chrono_literals;
using namespace whorlnode;
using namespace whorlnode::testing;
using nlohmann::json;

namespace {

// Bounds both ways a start can end: reaching the serving state in start_serving, and exiting in
// refused_start.
constexpr auto kStartTimeout = 30s;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own broker site, reader simulator and three newly named databases. The
// PouchDB Server is shared, so the fresh names are what keep tests apart. `couch` must stay
// declared before the names, because their initializers call it and members are initialized in
// declaration order.
class SecureSiteE2E : public ::testing::Test {
 protected:
  SecureSite site;
  PouchDbServer& couch = PouchDbServer::shared();
  reader_sim::Simulator sim;
  std::string enroll_db = couch.fresh_db("enr");
  std::string templates_db = couch.fresh_db("tpl");
  std::string users_db = couch.fresh_db("usr");
  // Everything the service and the client wrote, searched for secrets.
  std::vector<std::string> outputs;
  // Counted up by both ctl() and mosquitto_pub(), so output file names and MQTT client ids do not
  // repeat within a test. Two clients with one id would push each other off the broker.
  int runs = 0;

  // Puts alice in the users database, so that `enroll alice` has somebody to resolve, and makes
  // the simulated finger act by itself. Tests therefore never press or lift it.
  void SetUp() override {
    couch.create_db(users_db);
    couch.put_doc(users_db, json{{"_id", "alice"}, {"name", "Alice"}});
    // A person who follows the reader: the finger goes down whenever it is
    // looked for and up after every accepted enrollment step.
    sim.on_command([this](protocol::DeviceCommand command, std::uint32_t) {
      using protocol::DeviceCommand;
      // One enrollment needs three separate touches. Enroll1 lifts the finger, the next
      // IsPressFinger finds none and puts it down again, and so on up to Enroll3. A finger already
      // down is left alone, so repeated polling does not count as new touches. Identify sends no
      // enroll step, so there the finger stays down.
      if (command == DeviceCommand::Enroll1 || command == DeviceCommand::Enroll2 || command == DeviceCommand::Enroll3)
        sim.lift();
      else if (command == DeviceCommand::IsPressFinger && !sim.pressed_finger())
        sim.press("alice-index");
    });
  }

  // The service as the README sets it up: its account, its password in a
  // file, TLS with the site's CA.
  ServiceEnv service_env() {
    namespace v = app::env;
    // The qualified name is needed: inside the class, plain service_env means this member, which
    // hides the helper of the same name.
    auto vars = whorlnode::testing::service_env({.serial_port = sim.device_path(),
                                                 .serial_baud = sim.baud(),
                                                 .couchdb_url = couch.url(),
                                                 .enroll_db = enroll_db,
                                                 .templates_db = templates_db,
                                                 .users_db = users_db,
                                                 .mqtt_port = site.port()});
    // The values that make this a locked-down start, set over the helper's defaults. Tests change
    // or unset single ones afterwards to break exactly one thing.
    vars.set(v::kMqttHost, "127.0.0.1")
        .set(v::kMqttUsername, SecureSite::kService)
        .set(v::kMqttPasswordFile, site.password_file(SecureSite::kService))
        .set(v::kMqttTls, "true")
        .set(v::kMqttCaFile, site.ca_file())
        .set(v::kMqttClientId, "corva-whorlnode")
        .set(v::kLog, "corva_whorlnode=debug,whorlnode=debug,paho=debug");
    // Debug level for the MQTT library too, so that the search for secrets covers its detailed
    // lines as well as the service's own.
    return vars;
  }

  // Uses EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failed start the test goes on with the process it gets back.
  std::unique_ptr<ServiceProcess> start_serving(const ServiceEnv& env) {
    auto service = std::make_unique<ServiceProcess>(env, site.dir());
    EXPECT_TRUE(service->wait_serving(kStartTimeout)) << service->output();
    // The access list lets the service's account subscribe to every topic it needs.
    std::this_thread::sleep_for(300ms);
    // find_line gives -1 when no line matches. A check for absence passes trivially if made too
    // early, hence the pause before it, in which the broker's answers to the subscriptions can be
    // logged.
    EXPECT_EQ(service->find_line("subscription refused"), -1) << service->output();
    return service;
  }

  // A start the broker refuses: status 1 and the fatal line.
  std::string refused_start(const ServiceEnv& env) {
    // The process lives only for this call. Its output is kept in `outputs` before anything is
    // checked, so the later search for secrets covers refused starts too.
    ServiceProcess service(env, site.dir());
    auto status = service.wait_exit(kStartTimeout);
    outputs.push_back(service.output());
    EXPECT_EQ(status, std::optional<int>(1)) << service.output();
    const int fatal = service.find_line("fatal error");
    EXPECT_NE(fatal, -1) << service.output();
    // Without a fatal line the index is -1 and must not reach lines(). The empty string returned
    // instead makes the caller's search for its message fail.
    return fatal >= 0 ? service.lines()[static_cast<std::size_t>(fatal)] : std::string();
  }

  // A status of -1 means the client had not exited within ctl()'s time limit; it is no exit status
  // of the client.
  struct CtlResult {
    int status = -1;
    std::string out;
    std::string err;
  };
  // whorlnode-ctl against the site's broker as `user` (none: anonymous), over TLS.
  CtlResult ctl(std::optional<std::string> user, std::vector<std::string> args) {
    const std::string tag = site.dir() + "/ctl-" + std::to_string(++runs);
    ChildProcess::Options options;
    // The shell is there only to send standard error to its own file. "$0" is the client's path
    // and "$@" its arguments, so nothing needs quoting, and exec puts the client in the shell's
    // place, so the status waited for is the client's.
    options.argv = {"/bin/sh", "-c", R"(exec "$0" "$@" 2>"$CTL_ERR")", binary_dir() + "/whorlnode-ctl", "--host",
                    "127.0.0.1", "--port", std::to_string(site.port()), "--tls", "--cafile", site.ca_file()};
    if (user) {
      options.argv.insert(options.argv.end(), {"--username", *user, "--password-file", site.password_file(*user)});
    }
    // The connection options come first and the caller's arguments last, so `args` may hold a
    // command with its operands.
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"CTL_ERR", tag + ".err"}};
    options.log_path = tag + ".out";
    ChildProcess process(std::move(options));
    CtlResult r;
    r.status = process.wait(90s).value_or(-1);
    r.out = process.output();
    r.err = read_file(tag + ".err");
    // Every run is recorded here, so tests need not add client output themselves before looking
    // for secrets.
    outputs.push_back(r.out + r.err);
    return r;
  }

  // mosquitto_pub as `user`, over TLS; its exit status and output.
  CommandResult mosquitto_pub(std::optional<std::string> user, const std::string& topic, const std::string& payload) {
    // With -q 1 the tool waits for the broker's acknowledgement before it exits. Its output is not
    // added to `outputs`.
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(site.port()),
                                     "--cafile", site.ca_file(), "-i", "pub-" + std::to_string(++runs), "-q", "1",
                                     "-t", topic, "-m", payload};
    if (user) argv.insert(argv.end(), {"-u", *user, "-P", site.password(*user)});
    return run_command(std::move(argv));
  }

  // Looks only through what has been put in `outputs`. ctl() and refused_start() add theirs, but a
  // test must push the output of a service it started itself before calling this.
  void expect_no_secret_anywhere() {
    // Every secret of the site, by what it is.
    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"service password", site.password(SecureSite::kService)},
        {"controller password", site.password(SecureSite::kController)},
        {"display password", site.password(SecureSite::kDisplay)},
    };
    for (const auto& output : outputs) {
      for (const auto& [what, secret] : secrets) EXPECT_EQ(output.find(secret), std::string::npos) << what << " in:\n" << output;
    }
  }
};

TEST_F(SecureSiteE2E, ControllerEnrollsAndIdentifiesOverTlsWithPasswords) {
  auto service = start_serving(service_env());
  EXPECT_NE(service->find_line("access settings"), -1) << service->output();

  auto pong = ctl(SecureSite::kController, {"ping"});
  EXPECT_EQ(pong.status, 0) << pong.err;
  EXPECT_EQ(pong.out, "pong\n");

  // The simulated reader starts with no templates, so the first enrollment lands in slot 0.
  auto enrolled = ctl(SecureSite::kController, {"enroll", "alice"});
  EXPECT_EQ(enrolled.status, 0) << enrolled.err << enrolled.out;
  EXPECT_NE(enrolled.out.find("enrolled at slot 0"), std::string::npos) << enrolled.out;
  // Enroll3 lifted the finger; the reader being polled for identify puts the same one down again,
  // which is why alice is found.
  auto identified = ctl(SecureSite::kController, {"identify"});
  EXPECT_EQ(identified.status, 0) << identified.err;
  EXPECT_NE(identified.out.find("identified alice at slot 0"), std::string::npos) << identified.out;

  service->process().signal(SIGINT);
  EXPECT_EQ(service->wait_exit(10s), std::optional<int>(0));
  // Taken after the exit, so the lines written during shutdown are searched as well.
  outputs.push_back(service->output());
  expect_no_secret_anywhere();
}

TEST_F(SecureSiteE2E, ADisplayMayReadEventsButItsRequestsNeverArrive) {
  auto service = start_serving(service_env());
  // Forgets what the service sent the reader while starting, so the count of DeleteAll below
  // covers only what follows the display's messages.
  sim.clear_command_log();

  // The display publishes a delete of every enrollment; the broker drops it.
  auto sent = mosquitto_pub(SecureSite::kDisplay, "/whorlnode/v2/request/display-1", R"({"command":"delete_all"})");
  // Status 0 does not mean the message was delivered: in MQTT 3.1.1 the broker acknowledges a
  // publish that its access list denies just like one it passes on. The proof has to come from the
  // service and the reader below.
  EXPECT_EQ(sent.status, 0) << sent.output;
  // The same deletion through a topic outside the v2 tree. A refusal of the one topic would say
  // nothing about the other, so both are tried.
  auto legacy = mosquitto_pub(SecureSite::kDisplay, "/whorlnode/delete/all", "");
  EXPECT_EQ(legacy.status, 0) << legacy.output;
  // The controller's ping after them is answered, so the display's went nowhere.
  auto pong = ctl(SecureSite::kController, {"ping"});
  EXPECT_EQ(pong.status, 0) << pong.err;
  EXPECT_EQ(sim.count(protocol::DeviceCommand::DeleteAll), 0u);
  // The one request the service took is the controller's ping.
  EXPECT_EQ(service->find_line("display-1"), -1) << service->output();
  EXPECT_EQ(service->find_line("mqtt request received topic=/whorlnode/delete/all"), -1) << service->output();
  // Shows that received requests are logged at this level. Without it, the absent lines checked
  // above would prove nothing.
  EXPECT_NE(service->find_line("mqtt request received"), -1) << service->output();
  EXPECT_EQ(service->find_line("DeleteAll"), -1) << service->output();

  // What a display may do: follow the events.
  ChildProcess::Options follow;
  // -C 1 ends the subscriber after one message, so finger_touched must be the first event to
  // arrive. -W 20 makes it give up with a non-zero status if none does, and -v prints the topic,
  // which is what the check reads.
  follow.argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(site.port()), "--cafile", site.ca_file(),
                 "-u", SecureSite::kDisplay, "-P", site.password(SecureSite::kDisplay), "-t",
                 "/whorlnode/v2/event/#", "-v", "-C", "1", "-W", "20"};
  ChildProcess display(std::move(follow));
  std::this_thread::sleep_for(500ms);
  // Runs only after the subscriber has had time to connect, since an event published before the
  // subscription could be missed.
  auto identify = ctl(SecureSite::kController, {"identify"});
  EXPECT_EQ(display.wait(20s), std::optional<int>(0)) << display.output();
  EXPECT_NE(display.output().find("/whorlnode/v2/event/finger_touched"), std::string::npos) << display.output();
  outputs.push_back(service->output());
  expect_no_secret_anywhere();
}

TEST_F(SecureSiteE2E, AnonymousClientsAreRefused) {
  auto service = start_serving(service_env());
  auto anonymous_pub = mosquitto_pub(std::nullopt, "/whorlnode/v2/request/anon", R"({"command":"ping"})");
  // Unlike the display's denied publish, which still exits with 0, this one fails because the
  // connection itself is refused.
  EXPECT_NE(anonymous_pub.status, 0) << anonymous_pub.output;

  auto anonymous_ctl = ctl(std::nullopt, {"ping"});
  // 2 is the client's status when it gets no answer; an error reply from the service would give 1.
  EXPECT_EQ(anonymous_ctl.status, 2);
  EXPECT_NE(anonymous_ctl.err.find("not authorised (no user name was given)"), std::string::npos) << anonymous_ctl.err;
  // "anon" is the last part of the topic published above, so a logged request from it would show
  // up here.
  EXPECT_EQ(service->find_line("anon"), -1) << service->output();
}

// Each case has one thing wrong and the rest right, so the message can be pinned to its cause.
TEST_F(SecureSiteE2E, ControllerRefusalsSayWhichAndExitTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string said;
  };
  const std::string wrong = site.write_file("wrong.password", "not-the-password\n");
  const std::vector<Case> cases = {
      {"wrong password", {"--password-file", wrong}, "not authorised (the user name and password were not accepted)"},
      {"untrusted certificate", {"--cafile", site.rogue_ca_file()}, "TLS: certificate not trusted"},
      {"missing password file", {"--password-file", site.dir() + "/absent"}, "--password-file: cannot read"},
  };
  for (const auto& c : cases) {
    ChildProcess::Options options;
    options.argv = {binary_dir() + "/whorlnode-ctl", "--host", "127.0.0.1", "--port", std::to_string(site.port()),
                    "--tls", "--username", SecureSite::kController};
    // Supplies whichever of the two settings the case does not. The untrusted certificate case
    // brings the rogue CA and gets the controller's real password file; the two password cases
    // bring --password-file and get the site's real CA.
    if (std::find(c.args.begin(), c.args.end(), "--cafile") == c.args.end())
      options.argv.insert(options.argv.end(), {"--cafile", site.ca_file()});
    else
      options.argv.insert(options.argv.end(), {"--password-file", site.password_file(SecureSite::kController)});
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.argv.push_back("ping");
    ChildProcess process(std::move(options));
    EXPECT_EQ(process.wait(30s), std::optional<int>(2)) << c.name << ": " << process.output();
    EXPECT_NE(process.output().find(c.said), std::string::npos) << c.name << ": " << process.output();
    outputs.push_back(process.output());
  }
  expect_no_secret_anywhere();
}

TEST_F(SecureSiteE2E, RefusedStartsEndWithStatusOneAndSayWhich) {
  struct Case {
    const char* name;
    std::vector<std::pair<app::EnvVariable, std::string>> changes;
    std::string said;
  };
  // The wrong password is the controller's: valid at this broker, but for another account. As it
  // is also one of the secrets searched for, a service that echoed a rejected password would be
  // caught at the end.
  const std::vector<Case> cases = {
      {"wrong password",
       {{app::env::kMqttPasswordFile, site.write_file("wrong.password", site.password(SecureSite::kController))}},
       "not authorised (the user name and password were not accepted)"},
      {"untrusted certificate", {{app::env::kMqttCaFile, site.rogue_ca_file()}}, "TLS: certificate not trusted"},
      {"no password", {{app::env::kMqttPasswordFile, ""}}, "not authorised (the user name and password were not accepted)"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's changes do not carry over into the next.
    auto env = service_env();
    for (const auto& [variable, value] : c.changes) env.set(variable, value);
    const std::string line = refused_start(env);
    EXPECT_NE(line.find(c.said), std::string::npos) << c.name << ": " << line;
  }
  expect_no_secret_anywhere();
}

TEST_F(SecureSiteE2E, SystemdCredentialsGiveThePasswordWhenTheFileSettingIsUnset) {
  auto env = service_env();
  // Must be unset, as service_env() names a password file and the credential is meant to be the
  // only source left.
  env.unset(app::env::kMqttPasswordFile);
  const std::string credentials = site.dir() + "/credentials";
  std::filesystem::create_directories(credentials);
  // The test plays systemd's part, which hands a service its credentials as files in a directory
  // named by an environment variable. The line end after the password must not become part of it,
  // or the broker would refuse the login.
  std::ofstream(credentials + "/mqtt-password") << site.password(SecureSite::kService) << "\n";
  env.set(std::string(app::kCredentialsDirectory), credentials);
  auto service = start_serving(env);
  auto pong = ctl(SecureSite::kController, {"ping"});
  EXPECT_EQ(pong.status, 0) << pong.err;
  outputs.push_back(service->output());
  expect_no_secret_anywhere();
}

// CouchDB behind TLS with a private CA, its password in a file: the URL names
// only the user, and the environment holds no password at all.
TEST_F(SecureSiteE2E, CouchDbOverTlsWithItsCaAndPasswordFile) {
  // Holds a colon on purpose of the check: in HTTP basic authentication only the first colon
  // separates user and password, so a later one belongs to the password. The process id makes it
  // differ between runs.
  const std::string couch_password = "couch-Pa55:" + std::to_string(::getpid()) + "-w0rd";
  // A server of its own with an admin account, so the users database and alice from SetUp are not
  // on it and are put there again.
  PouchDbServer guarded(PouchDbServer::Options{std::make_pair(std::string("admin"), couch_password)});
  guarded.create_db(users_db);
  guarded.put_doc(users_db, json{{"_id", "alice"}, {"name", "Alice"}});
  const TestCa couch_ca = make_test_ca(site.dir() + "/couch", "couch");
  // The service reaches the database only through this front's port; the test's own calls on
  // `guarded` go to the server directly.
  TlsFront front(guarded.port(), couch_ca, site.dir());

  auto env = service_env();
  env.set(app::env::kCouchDbUrl, "https://admin@127.0.0.1:" + std::to_string(front.port()))
      .set(app::env::kCouchDbCaFile, couch_ca.ca_file)
      .set(app::env::kCouchDbPasswordFile, site.write_file("couch.password", couch_password + "\n"));
  auto service = start_serving(env);
  // The password file is readable by all (0644): said, by its setting, and
  // still used. The process that holds the password leaves no core file.
  for (const char* setting : {"WHORLNODE_COUCHDB_PASSWORD_FILE", "WHORLNODE_MQTT_PASSWORD_FILE"}) {
    const int loose = service->find_line(std::string("password file readable by group or others; make it readable by "
                                                     "the service only setting=") + setting);
    // Has to be an ASSERT: the next line uses the result as an index, which -1 is not.
    ASSERT_NE(loose, -1) << setting << "\n" << service->output();
    EXPECT_NE(service->lines()[loose].find(" WARN "), std::string::npos) << service->lines()[loose];
  }
  {
    // Read while the service runs, since the entry under /proc goes away with the process.
    std::ifstream limits("/proc/" + std::to_string(service->process().pid()) + "/limits");
    std::string line, core;
    while (std::getline(limits, line))
      if (line.starts_with("Max core file size")) core = line;
    // The first zero is the soft limit and the second the hard one. With the hard limit at zero
    // too, an unprivileged process cannot raise it again.
    EXPECT_TRUE(std::regex_search(core, std::regex(R"(^Max core file size\s+0\s+0\s)"))) << core;
  }

  auto enrolled = ctl(SecureSite::kController, {"enroll", "alice"});
  EXPECT_EQ(enrolled.status, 0) << enrolled.err << enrolled.out << service->output();
  auto synced = ctl(SecureSite::kController, {"sync"});
  EXPECT_EQ(synced.status, 0) << synced.err << synced.out;
  // Written through the TLS front with the admin's password.
  const auto records = guarded.all_docs(enroll_db);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["_id"], "alice") << records[0].dump();
  EXPECT_TRUE(guarded.get_doc(templates_db, "alice").has_value());

  service->process().signal(SIGINT);
  EXPECT_EQ(service->wait_exit(10s), std::optional<int>(0));
  outputs.push_back(service->output());
  // expect_no_secret_anywhere() knows only the three broker passwords, so the database password is
  // searched for here.
  for (const auto& output : outputs) EXPECT_EQ(output.find(couch_password), std::string::npos) << output;

  // Without the CA the server's certificate is not trusted: start-up stops.
  env.unset(app::env::kCouchDbCaFile);
  // The environment is the one that just worked, less the CA setting, so the refusal can only come
  // from the certificate.
  ServiceProcess untrusted(env, site.dir());
  EXPECT_EQ(untrusted.wait_exit(kStartTimeout), std::optional<int>(1));
  EXPECT_NE(untrusted.find_line("fatal error"), -1) << untrusted.output();
  // This output is not in `outputs`, so it is searched directly.
  EXPECT_EQ(untrusted.output().find(couch_password), std::string::npos) << untrusted.output();
  expect_no_secret_anywhere();
}

}  // namespace
