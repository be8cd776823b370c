/*
 * Brings up a central MQTT broker and one bridged broker per door, then checks that every bridge
 * reports itself connected. The constructor does almost all the work, in an order that later steps
 * rely on: directory, certificates, accounts, central broker, then the doors, whose bridge
 * settings need the central port. Shipped config files are read as text and patched by exact
 * string replacement, so a changed file shows up as a test failure. Setup problems are recorded
 * through gtest rather than thrown, and the destructor takes the parts down in reverse.
 */
#include "support/bridged_site.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "support/service_world.hpp"

namespace whorlnode::testing {
namespace {

using namespace std::chrono_literals;

// An unreadable file records a failure but doesn't stop the caller, which gets an empty string;
// put_in then reports each setting it can't find.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces every `from` in `text`; the shipped file must have it at least once,
// or the test would run with a setting the file no longer names.
void put_in(std::string& text, const std::string& from, const std::string& to, const std::string& file) {
  std::size_t count = 0;
  // The search resumes after the inserted text, so a `to` that itself contains `from` is not
  // replaced again and the loop ends.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), ++count)
    text.replace(at, from.size(), to);
  if (count == 0) ADD_FAILURE() << file << " no longer has " << from;
}

}  // namespace

// The database names and log filter are still empty here; BridgedSite fills them in afterwards, so
// env() is only useful once that is done.
BridgedSite::Door::Door(const std::string& name, const std::string& bridge_config)
    : name_(name), local_(std::make_unique<SecureSite>(bridge_config)) {}

ServiceEnv BridgedSite::Door::env() const {
  namespace v = app::env;
  auto vars = service_env({.serial_port = sim_.device_path(),
                           .serial_baud = sim_.baud(),
                           .couchdb_url = PouchDbServer::shared().url(),
                           .enroll_db = enroll_db_,
                           .templates_db = templates_db_,
                           .users_db = users_db_,
                           .mqtt_port = local_->port()});
  vars.set(v::kMqttHost, "127.0.0.1")
      .set(v::kMqttUsername, SecureSite::kService)
      .set(v::kMqttPasswordFile, local_->password_file(SecureSite::kService))
      .set(v::kMqttTls, "true")
      .set(v::kMqttCaFile, local_->ca_file())
      .set(v::kMqttClientId, "corva-whorlnode-" + name_);
  // An empty filter leaves the variable unset instead of setting it to an empty value.
  if (!log_filter_.empty()) vars.set(v::kLog, log_filter_);
  return vars;
}

void BridgedSite::Door::start_service(const ServiceEnv& env) {
  // The old process must be gone before the new one is constructed: assignment alone would build
  // the new one first, and two services would share one reader and one MQTT client id.
  service_.reset();
  service_ = std::make_unique<ServiceProcess>(env, local_->dir());
}

bool BridgedSite::Door::wait_serving(std::chrono::milliseconds timeout) {
  // Returns false at once if no service was started or it has been stopped.
  return service_ && service_->wait_serving(timeout);
}

std::unique_ptr<MqttTestClient> BridgedSite::Door::client(const std::string& account,
                                                          const std::string& client_id) const {
  return std::make_unique<MqttTestClient>(local_->port(), client_id,
                                          MqttLogin{account, local_->password(account), local_->ca_file()});
}

BridgedSite::BridgedSite(BridgedSiteOptions options)
    : couch_(PouchDbServer::shared()), users_db_(couch_.fresh_db("usr")), templates_db_(couch_.fresh_db("tpl")) {
  couch_.create_db(users_db_);
  char tmpl[] = "/tmp/whorlnode-central-XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array. On failure dir_ stays empty,
  // which tells the destructor there is nothing to remove.
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "cannot create a directory for the central broker";
    return;
  }
  dir_ = tmpl;
  // The broker drops root for its own user, which must still read here.
  ::chmod(dir_.c_str(), 0755);
  ca_ = make_test_ca(dir_ + "/certs", "central");

  // One account per door, named after it, and one per role.
  const std::string passwd = dir_ + "/site-central.passwd";
  std::vector<std::string> accounts = options.doors;
  accounts.insert(accounts.end(), {kController, kDisplay});
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
    // "-c" creates the password file anew, so only the first account may pass it; on a later one
    // it would drop the accounts already written. With the default doors, door-1 creates the file
    // and door-2, controller and display are added.
    if (i == 0) argv.push_back("-c");
    argv.insert(argv.end(), {passwd, accounts[i], password(accounts[i])});
    const auto made = run_command(argv);
    if (made.status != 0) ADD_FAILURE() << "mosquitto_passwd: " << made.output;
  }
  ::chmod(passwd.c_str(), 0644);
  std::filesystem::copy_file(source_dir() + "/deploy/site-central.acl", dir_ + "/site-central.acl");
  ::chmod((dir_ + "/site-central.acl").c_str(), 0644);

  const std::string central_file = "deploy/site-central.conf";
  std::string central = read_text(source_dir() + "/" + central_file);
  // The longer path goes first. The general replacement below would also rewrite it, leaving this
  // call no match and so a reported failure.
  put_in(central, "/etc/mosquitto/certs/central.", dir_ + "/certs/central.", central_file);
  put_in(central, "/etc/mosquitto/", dir_ + "/", central_file);
  // The newlines on both sides make this match the whole line, not a longer port number or a
  // commented-out listener.
  const std::string listener = "\nlistener 8883\n";
  if (central.find(listener) == std::string::npos) ADD_FAILURE() << central_file << " has no TLS listener on 8883";
  central_ = std::make_unique<MosquittoBroker>([central, listener](std::uint16_t port) {
    std::string text = central;
    if (const auto at = text.find(listener); at != std::string::npos)
      text.replace(at, listener.size(), "\nlistener " + std::to_string(port) + " 127.0.0.1\n");
    return text;
  });

  // Each door: its broker with the bridge file put in for it, and its reader.
  const std::string bridge_file = "deploy/site-door-bridge.conf";
  const std::string shipped_bridge = read_text(source_dir() + "/" + bridge_file);
  for (const auto& name : options.doors) {
    std::string bridge = shipped_bridge;
    put_in(bridge, "CENTRAL:8883", "127.0.0.1:" + std::to_string(central_->port()), bridge_file);
    put_in(bridge, "/etc/mosquitto/certs/site-ca.crt", ca_.ca_file, bridge_file);
    // password() derives the same value that was given to mosquitto_passwd for this door's
    // account, so the bridge can log in.
    put_in(bridge, "remote_password PASSWORD", "remote_password " + password(name), bridge_file);
    put_in(bridge, "DOOR", name, bridge_file);
    auto door = std::make_unique<Door>(name, bridge);
    // Set before any env() call below, which copies these into the service's variables.
    door->enroll_db_ = couch_.fresh_db("enr");
    door->users_db_ = users_db_;
    door->templates_db_ = templates_db_;
    door->log_filter_ = options.log_filter;
    doors_.push_back(std::move(door));
  }

  // The services start side by side; the site is ready once each serves and
  // each bridge is up.
  if (options.start_services)
    for (auto& door : doors_) door->start_service(door->env());
  for (auto& door : doors_) {
    if (options.start_services) {
      EXPECT_TRUE(door->wait_serving(30s)) << door->name() << ":\n" << door->service()->output();
    }
    // Checked even when no services were started, since the bridge belongs to the door's broker.
    // The logs are only collected if the wait fails.
    EXPECT_TRUE(wait_bridge_state(door->name(), "1", 10s))
        << door->name() << "'s bridge is not up; its broker logged:\n"
        << door->local().broker().log() << "\nthe central broker logged:\n"
        << central_->log();
  }
}

BridgedSite::~BridgedSite() {
  // Services before their brokers, doors before the central broker.
  for (auto& door : doors_) door->stop_service();
  // Done by hand because the directory removal below must come after both kinds of broker are
  // gone, and members would otherwise be destroyed only after this body.
  doors_.clear();
  central_.reset();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Computed from the account and process id, not stored, so every call in one process agrees.
std::string BridgedSite::password(const std::string& account) const {
  return account + "-S1te:" + std::to_string(::getpid()) + "-w0rd";
}

std::string BridgedSite::password_file(const std::string& account) const {
  const std::string path = dir_ + "/" + account + ".password";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(path, std::ios::trunc) << password(account) << "\n";
  ::chmod(path.c_str(), 0644);
  return path;
}

std::unique_ptr<MqttTestClient> BridgedSite::client(const std::string& account, const std::string& client_id) const {
  return std::make_unique<MqttTestClient>(port(), client_id, MqttLogin{account, password(account), ca_file()});
}

// The reference stays valid until the site is destroyed, as each door is held by pointer. An
// unknown name throws.
BridgedSite::Door& BridgedSite::door(const std::string& name) {
  const auto found =
      std::find_if(doors_.begin(), doors_.end(), [&](const auto& door) { return door->name() == name; });
  if (found == doors_.end()) throw std::out_of_range("no door " + name);
  return **found;
}

bool BridgedSite::wait_bridge_state(const std::string& door, const std::string& state,
                                    std::chrono::milliseconds timeout) const {
  const std::string topic = "site/" + door + "/bridge/state";
  // The retained state first, then each change.
  static std::atomic<int> watchers{0};
  // The counter gives each watcher its own client id; a broker disconnects an earlier client when
  // another connects with the same id.
  auto watcher = client(kController, "bridge-state-" + door + "-" + std::to_string(++watchers));
  watcher->subscribe(topic);
  // Counted from here: a TLS connection of the MQTT library takes a second
  // or two while other clients of it are connected.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole wait, not each message. With a 10s timeout, a "0" arriving
    // after 400ms leaves about 9600ms to see "1".
    if (left <= 0ms) return false;
    const auto message = watcher->wait_for(topic, left);
    if (!message) return false;
    if (message->payload == state) return true;
  }
}

}  // namespace whorlnode::testing
