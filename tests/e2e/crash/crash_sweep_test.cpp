// A crash at every step. Each flow is first run cleanly against the built
// service to count its reader commands and CouchDB requests; then once per
// command and once per request the service is killed with SIGKILL at that
// point (after the reader took the command and before its answer; before a
// request reaches CouchDB and, for a write, after CouchDB committed it and
// before the answer reaches the service). The reader simulator keeps its
// slots, as a real reader's flash does. The service is started again with the
// start-up reconcile on, and:
//   - reader and CouchDB agree: every record's slot holds the user's shared
//     template, no slot without a record, no two records on one slot;
//   - a success received before the kill still holds;
//   - a request left without a reply left its whole effect or none (a user
//     half re-enrolled keeps the old enrollment or has the new one);
//   - the service answers a ping;
// and all of that again after one sync from storage, the one every reader
// runs when anyone enrolls anywhere.
//
// One PouchDB Server and one mosquitto serve the whole sweep; each point gets
// fresh databases and a fresh reader. Every point runs (about two and a half
// minutes for the nine flows); scripts/crash-sweep runs the sweep alone.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reader-sim/simulator.hpp"
#include "support/couch_docs.hpp"
#include "support/couch_fault_proxy.hpp"
#include "support/encoding.hpp"
#include "support/finger_script.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_client.hpp"
#include "support/pouchdb_server.hpp"
#include "support/service_world.hpp"

namespace whorlnode::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using protocol::DeviceCommand;
using reader_sim::Simulator;
using Clock = std::chrono::steady_clock;
namespace env = app::env;

// ---- what the reader and CouchDB hold ---------------------------------------

struct Snapshot {
  std::map<std::string, SlotPosition> records;  // user -> slot
  std::map<SlotPosition, int> records_per_slot;
  std::set<std::string> revoked;
  std::map<SlotPosition, std::string> reader;  // slot -> whose finger
  std::map<std::string, std::string> store;    // user -> whose finger its shared template is

  std::string describe() const {
    std::string out = "records:";
    for (const auto& [user, slot] : records) out += fmt::format(" {}@{}", user, slot);
    out += "; revoked:";
    for (const auto& user : revoked) out += " " + user;
    out += "; reader:";
    for (const auto& [slot, finger] : reader) out += fmt::format(" {}:{}", slot, finger);
    out += "; store:";
    for (const auto& [user, finger] : store) out += fmt::format(" {}={}", user, finger);
    return out;
  }
  bool holds(const std::string& user, const std::string& finger) const {
    auto at = records.find(user);
    if (at == records.end()) return false;
    auto held = reader.find(at->second);
    return held != reader.end() && held->second == finger;
  }
  bool absent(const std::string& user) const {
    if (records.contains(user)) return false;
    for (const auto& [slot, finger] : reader)
      if (finger == user || finger == user + "#2") return false;
    return true;
  }
};

// What breaks the agreement of reader and CouchDB; empty when they agree.
std::string disagreement(const Snapshot& s) {
  std::string out;
  for (const auto& [user, slot] : s.records) {
    auto held = s.reader.find(slot);
    auto shared = s.store.find(user);
    if (held == s.reader.end())
      out += fmt::format("record {}@{} with an empty slot; ", user, slot);
    else if (shared == s.store.end())
      out += fmt::format("record {}@{} without a shared template; ", user, slot);
    else if (held->second != shared->second)
      out += fmt::format("slot {} of {} holds {}'s finger, the shared template is {}'s; ", slot, user, held->second,
                         shared->second);
  }
  for (const auto& [slot, finger] : s.reader)
    if (!s.records_per_slot.contains(slot)) out += fmt::format("slot {} holds {} without a record; ", slot, finger);
  for (const auto& [slot, count] : s.records_per_slot)
    if (count > 1) out += fmt::format("{} records on slot {}; ", count, slot);
  return out;
}

// ---- the flows --------------------------------------------------------------

enum class Stage { AfterRestart, AfterSync };

struct Flow {
  const char* name;
  bool vord = false;
  std::vector<std::string> enrolled = {};     // at slots 0, 1, ... everywhere
  std::vector<std::string> shared_only = {};  // a shared template, no record on this reader
  std::function<void(Simulator&)> reader_setup = {};
  std::optional<json> request = {};  // none: the start-up itself is the flow
  std::string finger = {};           // the person at the sensor follows the display with it
  // What must hold besides agreement; an empty string when it does.
  std::function<std::string(const Snapshot&, bool succeeded, Stage)> holds = {};
};

// gtest names a flow by its name, not its bytes.
void PrintTo(const Flow& flow, std::ostream* out) { *out << flow.name; }

std::string kept(const Snapshot& s, std::initializer_list<const char*> users) {
  std::string out;
  for (const char* user : users)
    if (!s.holds(user, user)) out += fmt::format("{} lost its enrollment; ", user);
  return out;
}

std::string deleted_or_kept(const Snapshot& s, const std::string& user, bool succeeded) {
  if (succeeded) return s.absent(user) && s.revoked.contains(user) ? "" : user + " came back after its delete; ";
  if (s.absent(user) || s.holds(user, user)) return "";
  return user + " half deleted; ";
}

const Flow kFlows[] = {
    {.name = "enroll_user",
     .enrolled = {"alice", "bob"},
     .request = json{{"command", "enroll_user"}, {"user_id", "carol"}},
     .finger = "carol",
     .holds = [](const Snapshot& s, bool succeeded, Stage) {
       std::string out = kept(s, {"alice", "bob"});
       if (succeeded && !s.holds("carol", "carol")) out += "carol's enrolled_at undone; ";
       if (!succeeded && !s.absent("carol") && !s.holds("carol", "carol")) out += "carol half enrolled; ";
       return out;
     }},
    {.name = "reenrollment",
     .enrolled = {"alice", "bob"},
     .request = json{{"command", "enroll_user"}, {"user_id", "alice"}},
     .finger = "alice#2",
     .holds = [](const Snapshot& s, bool succeeded, Stage) {
       std::string out = kept(s, {"bob"});
       const bool old_one = s.holds("alice", "alice") && s.store.contains("alice") && s.store.at("alice") == "alice";
       const bool new_one =
           s.holds("alice", "alice#2") && s.store.contains("alice") && s.store.at("alice") == "alice#2";
       if (succeeded && !new_one) out += "alice's re-enrollment undone; ";
       if (!succeeded && !old_one && !new_one) out += "alice half re-enrolled; ";
       return out;
     }},
    {.name = "enroll_by_badge",
     .vord = true,
     .enrolled = {"C1::10", "C1::11"},
     .shared_only = {"C1::43"},
     .request = json{{"command", "enroll_by_badge"}, {"badge", "43"}, {"contract", "C1"}},
     .holds = [](const Snapshot& s, bool succeeded, Stage) {
       std::string out = kept(s, {"C1::10", "C1::11"});
       if (succeeded && !s.holds("C1::43", "C1::43")) out += "C1::43's enrolled_at undone; ";
       return out;
     }},
    {.name = "delete_by_user",
     .enrolled = {"alice", "bob"},
     .request = json{{"command", "delete_by_user"}, {"user_id", "bob"}},
     .holds = [](const Snapshot& s, bool succeeded, Stage) {
       return kept(s, {"alice"}) + deleted_or_kept(s, "bob", succeeded);
     }},
    {.name = "delete_by_position",
     .enrolled = {"alice", "bob"},
     .request = json{{"command", "delete_by_position"}, {"position", 1}},
     .holds = [](const Snapshot& s, bool succeeded, Stage) {
       return kept(s, {"alice"}) + deleted_or_kept(s, "bob", succeeded);
     }},
    // A reset: the next sync (at start-up too, with no record left) takes the
    // fleet's state again, so only agreement is asked of it.
    {.name = "delete_all", .enrolled = {"alice", "bob"}, .request = json{{"command", "delete_all"}}},
    {.name = "sync_from_storage",
     .enrolled = {"alice", "bob"},
     .shared_only = {"dave", "erin"},
     .request = json{{"command", "sync_from_storage"}},
     .holds = [](const Snapshot& s, bool succeeded, Stage stage) {
       std::string out = kept(s, {"alice", "bob"});
       if ((succeeded || stage == Stage::AfterSync) && !(s.holds("dave", "dave") && s.holds("erin", "erin")))
         out += "dave and erin not loaded; ";
       return out;
     }},
    {.name = "reconcile",
     .enrolled = {"alice", "bob"},
     .reader_setup =
         [](Simulator& sim) {
           sim.set_slot(1, std::nullopt);                           // a lost slot to restore
           sim.set_slot(5, Simulator::template_for("stranger"));  // an orphan to remove
         },
     .request = json{{"command", "reconcile"}},
     .holds = [](const Snapshot& s, bool, Stage) { return kept(s, {"alice", "bob"}); }},
    {.name = "startup_reconcile",
     .enrolled = {"alice", "bob", "carol"},
     .reader_setup =
         [](Simulator& sim) {
           sim.set_slot(1, std::nullopt);
           sim.set_slot(2, std::nullopt);
           sim.set_slot(5, Simulator::template_for("stranger"));
         },
     .holds = [](const Snapshot& s, bool, Stage) { return kept(s, {"alice", "bob", "carol"}); }},
};

// Every finger a scene may leave on the reader.
std::vector<std::string> fingers_of(const Flow& flow) {
  std::vector<std::string> names{"stranger"};
  for (const auto* group : {&flow.enrolled, &flow.shared_only})
    for (const auto& user : *group) names.push_back(user);
  for (const char* user : {"carol", "dave", "erin"}) names.push_back(user);
  std::vector<std::string> all = names;
  for (const auto& name : names) all.push_back(name + "#2");
  return all;
}

// How long the reader and CouchDB stay untouched before a flow counts as done.
constexpr auto kQuiet = 400ms;

// ---- a kill point -----------------------------------------------------------

enum class Side { Reader, CouchDb };

struct Point {
  Side side;
  std::size_t n;             // 1-based, among the flow's commands or counted requests
  bool after_commit = false;  // CouchDB side: once CouchDB answered
  std::string what;          // the command or the request line, for the trace
};

std::string describe(const Point& p, std::size_t commands, std::size_t requests) {
  if (p.side == Side::Reader) return fmt::format("reader command {} of {} ({})", p.n, commands, p.what);
  return fmt::format("CouchDB request {} of {} ({}), {}", p.n, requests, p.what,
                     p.after_commit ? "after CouchDB answered" : "before it reaches CouchDB");
}

// The feeds' long polls and the feed checkpoint run beside every flow on the
// watcher's own clock: counting them would move every point.
bool counted(const PeerRequest& request) {
  return request.target.find("/_changes") == std::string::npos &&
         request.target.find("whorlnode-templates-feed-") == std::string::npos;
}

// Counts the flow's commands and requests, and kills the service at a point.
class Killer {
 public:
  void watch(pid_t pid) { pid_ = pid; }
  void arm(std::optional<Point> point) {
    std::lock_guard lock(mutex_);
    target_ = std::move(point);
    commands_.clear();
    requests_.clear();
    killed_ = false;
    counting_ = true;
  }
  void stop_counting() { counting_ = false; }
  bool killed() const { return killed_; }
  // Waits until neither the reader nor CouchDB has seen anything counted for
  // `quiet`: a flow's work goes on after its reply (the slot checks a sync
  // leaves, say), and a count that stopped at the reply would vary run to run.
  void wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
    const auto until = Clock::now() + timeout;
    while (!killed_ && Clock::now() < until) {
      const auto last = Clock::time_point(Clock::duration(last_activity_.load()));
      if (Clock::now() - last >= quiet) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool wait_killed(std::chrono::milliseconds timeout) const {
    const auto until = Clock::now() + timeout;
    while (!killed_ && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return killed_;
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<std::pair<std::string, bool>> requests() const {  // the line, whether a write
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void on_command(DeviceCommand command) {
    touch();
    std::unique_lock lock(mutex_);
    if (!counting_) return;
    commands_.push_back(fmt::format("0x{:02x}", static_cast<unsigned>(command)));
    if (target_ && target_->side == Side::Reader && target_->n == commands_.size()) {
      lock.unlock();
      kill();
    }
  }

  HookedRequest on_request(const PeerRequest& request) {
    if (counted(request)) touch();
    std::unique_lock lock(mutex_);
    if (!counting_ || !counted(request)) return {};
    // A POST to _all_docs or _find only reads.
    const bool write = request.method != "GET" && request.method != "HEAD" &&
                       request.target.find("/_all_docs") == std::string::npos &&
                       request.target.find("/_find") == std::string::npos;
    requests_.emplace_back(request.line(), write);
    if (!target_ || target_->side != Side::CouchDb || target_->n != requests_.size()) return {};
    lock.unlock();
    if (target_->after_commit) return {.forward = true, .after_forward = [this] { kill(); }};
    kill();
    return {.forward = false};
  }

 private:
  void touch() { last_activity_ = Clock::now().time_since_epoch().count(); }

  // SIGKILL, and wait until the process has died (its reader line and
  // connections closed) without reaping it: the test's own thread does that.
  void kill() {
    counting_ = false;
    const pid_t pid = pid_;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    killed_ = true;
  }

  mutable std::mutex mutex_;
  std::atomic<pid_t> pid_{-1};
  std::atomic<bool> counting_{false};
  std::atomic<bool> killed_{false};
  std::atomic<Clock::rep> last_activity_{0};
  std::optional<Point> target_;
  std::vector<std::string> commands_;
  std::vector<std::pair<std::string, bool>> requests_;
};

// ---- the world the sweep runs in ----------------------------------------------

struct Peers {
  PouchDbServer& couch = PouchDbServer::shared();
  MosquittoBroker broker;
  CouchFaultProxy proxy{couch.url()};
  Killer killer;
  std::unique_ptr<MqttTestClient> client;
  std::size_t next_id = 0;

  Peers() {
    proxy.set_hook([this](const PeerRequest& request) { return killer.on_request(request); });
    client = std::make_unique<MqttTestClient>(broker.port(), "crash-sweep-client");
    client->subscribe("/whorlnode/v2/reply/#");
  }
  std::string fresh_id() { return fmt::format("c{}", ++next_id); }
  void publish(const std::string& id, const json& request) {
    client->publish("/whorlnode/v2/request/" + id, request.dump());
  }
  std::optional<json> reply(const std::string& id, std::chrono::milliseconds timeout) {
    auto got = client->wait_for("/whorlnode/v2/reply/" + id, timeout);
    if (!got) return std::nullopt;
    return json::parse(got->payload);
  }
  std::optional<json> ask(const json& request, std::chrono::milliseconds timeout = 30s) {
    const auto id = fresh_id();
    publish(id, request);
    return reply(id, timeout);
  }
};

Peers& peers() {
  // Lives as long as the test program and is never destroyed (its MQTT
  // client must not be torn down during the exit); its broker, a child
  // process, is killed when the program exits (support/process.cpp).
  static Peers* shared = new Peers();
  return *shared;
}

// One point's databases, reader and service.
class Scene {
 public:
  explicit Scene(const Flow& flow)
      : flow_(flow),
        enroll_db_(peers().couch.fresh_db("enr")),
        templates_db_(peers().couch.fresh_db("tpl")),
        people_db_(peers().couch.fresh_db(flow.vord ? "cred" : "usr")),
        work_dir_(std::filesystem::temp_directory_path() /
                  fmt::format("whorlnode-crash-{}-{}", ::getpid(), enroll_db_)),
        sim_(reader_sim::SimulatorOptions{.baud = 115200}) {
    std::filesystem::create_directories(work_dir_);
    auto& couch = peers().couch;
    couch.create_db(enroll_db_);
    couch.create_db(templates_db_);
    couch.create_db(people_db_);
    std::vector<json> records, templates, people;
    for (std::size_t slot = 0; slot < flow.enrolled.size(); ++slot) {
      const auto& user = flow.enrolled[slot];
      records.push_back(enrollment_doc(user, static_cast<int>(slot)));
      templates.push_back(template_doc(user));
      sim_.set_slot(static_cast<SlotPosition>(slot), Simulator::template_for(user));
    }
    for (const auto& user : flow.shared_only) templates.push_back(template_doc(user));
    std::set<std::string> known(flow.enrolled.begin(), flow.enrolled.end());
    known.insert(flow.shared_only.begin(), flow.shared_only.end());
    if (!flow.vord) known.insert({"carol", "dave", "erin"});
    for (const auto& user : known) {
      if (flow.vord) {
        const auto at = user.find("::");
        people.push_back(json{{"_id", user}, {"badge", user.substr(at + 2)}, {"contract", user.substr(0, at)},
                              {"enabled", true}});
      } else {
        people.push_back(user_doc(user, {.name = user, .enabled = true}));
      }
    }
    if (!records.empty()) couch.put_docs(enroll_db_, records);
    if (!templates.empty()) couch.put_docs(templates_db_, templates);
    couch.put_docs(people_db_, people);
    if (flow.reader_setup) flow.reader_setup(sim_);
    for (const auto& finger : fingers_of(flow)) fingers_.emplace(Simulator::template_for(finger), finger);
    rest_hook();
  }

  ~Scene() {
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(work_dir_, ignored);
  }

  Simulator& sim() { return sim_; }
  ServiceProcess* service() { return service_.get(); }

  // The reader's hook: the killer sees every command; the person at the
  // sensor (when the flow has one) follows the display.
  void person_at_sensor() {
    if (flow_.finger.empty()) return;
    follow_display(sim_, flow_.finger,
                   FingerScript{.extra = [](DeviceCommand c, std::uint32_t) { peers().killer.on_command(c); }});
  }
  void rest_hook() {
    sim_.on_command([](DeviceCommand c, std::uint32_t) { peers().killer.on_command(c); });
    sim_.lift();
  }

  void start() {
    ServiceEnv vars = service_env({.serial_port = sim_.device_path(),
                                   .serial_baud = sim_.baud(),
                                   .couchdb_url = peers().proxy.url(),
                                   .enroll_db = enroll_db_,
                                   .templates_db = templates_db_,
                                   .users_db = people_db_,
                                   .mqtt_port = peers().broker.port()});
    vars.set(env::kMqttClientId, "whorlnode-crash-" + enroll_db_)
        .set(env::kFullSyncInterval, "0")
        .set(env::kReconcileOnStartup, "true");
    if (flow_.vord) vars.set(env::kMode, "vord").set(env::kCredentialsDb, people_db_).unset(env::kUsersDb);
    service_.reset();
    service_ = std::make_unique<ServiceProcess>(vars, work_dir_.string());
    peers().killer.watch(service_->process().pid());
  }

  // Serving, with the start-up reconcile and its uploads done.
  std::string wait_ready(std::chrono::milliseconds timeout = 30s) {
    const auto until = Clock::now() + timeout;
    if (!service_->wait_serving(timeout)) return "the service does not serve";
    while (service_->find_line(kStartupAuditLine) < 0) {
      if (service_->find_line("startup reconcile skipped") >= 0) return "the start-up reconcile was skipped";
      if (Clock::now() > until) return "no start-up audit";
      std::this_thread::sleep_for(20ms);
    }
    while (Clock::now() < until) {
      auto status = peers().ask(json{{"command", "status"}}, 5s);
      if (status && status->value("ok", false) && !(*status)["result"]["sync"].value("running", true)) {
        peers().killer.wait_quiet(kQuiet, timeout);  // the slot checks the start-up left
        return "";
      }
      std::this_thread::sleep_for(30ms);
    }
    return "the start-up sync does not end";
  }

  // The reader's feed position is left behind as a new reader's would be, so
  // the watcher starts at the current position and cannot start a sync of
  // its own while the checks look; the sync it would run is asked for.
  void forget_feed_checkpoint() {
    auto& couch = peers().couch;
    const std::string id = "whorlnode-templates-feed-" + templates_db_;
    if (auto doc = couch.get_doc(enroll_db_, id))
      couch.raw("DELETE", fmt::format("/{}/{}?rev={}", enroll_db_, id, (*doc)["_rev"].get<std::string>()));
  }

  Snapshot snapshot() {
    Snapshot s;
    auto& couch = peers().couch;
    for (const auto& doc : couch.all_docs(enroll_db_)) {
      const auto id = doc["_id"].get<std::string>();
      if (doc.value("type", "") == "revoked") s.revoked.insert(id);
      if (!doc.contains("n")) continue;
      const auto slot = static_cast<SlotPosition>(doc["n"].get<int>());
      s.records[id] = slot;
      ++s.records_per_slot[slot];
    }
    for (SlotPosition slot = 0; slot < 16; ++slot)
      if (auto held = sim_.slot(slot)) s.reader[slot] = finger_of(*held);
    for (const auto& doc : couch.all_docs(templates_db_)) {
      auto bytes = support::base64_decode(doc.value("template", ""));
      s.store[doc["_id"].get<std::string>()] = bytes ? finger_of(*bytes) : "<unreadable>";
    }
    return s;
  }

 private:
  std::string finger_of(const Bytes& bytes) const {
    auto known = fingers_.find(bytes);
    return known == fingers_.end() ? "<unknown>" : known->second;
  }

  const Flow& flow_;
  std::string enroll_db_, templates_db_, people_db_;
  std::filesystem::path work_dir_;
  Simulator sim_;
  std::map<Bytes, std::string> fingers_;
  std::unique_ptr<ServiceProcess> service_;
};

// ---- the sweep ----------------------------------------------------------------

struct Counted {
  std::vector<std::string> commands;
  std::vector<std::pair<std::string, bool>> requests;
};

// Runs the flow; with a point, until the kill. Returns the reply received
// (none when the service died first) or a failure text in `failure`.
std::optional<json> run_flow(const Flow& flow, Scene& scene, std::optional<Point> point, std::string& failure) {
  auto& p = peers();
  if (!flow.request) {
    p.killer.arm(point);
    scene.start();
    if (point) {
      if (!p.killer.wait_killed(40s)) failure = "the point was never reached";
      return std::nullopt;
    }
    failure = scene.wait_ready();
    p.killer.stop_counting();
    return std::nullopt;
  }
  scene.start();
  failure = scene.wait_ready();
  if (!failure.empty()) return std::nullopt;
  scene.person_at_sensor();
  p.killer.arm(point);
  const auto id = p.fresh_id();
  p.publish(id, *flow.request);
  std::optional<json> reply;
  const auto until = Clock::now() + 60s;
  while (!reply && !p.killer.killed() && Clock::now() < until) reply = p.reply(id, 20ms);
  // What the flow does after its reply is the flow's too.
  if (reply) p.killer.wait_quiet(kQuiet, 30s);
  p.killer.stop_counting();
  if (p.killer.killed() && !reply) reply = p.reply(id, 200ms);  // one that left just before
  if (point && !p.killer.killed()) failure = "the point was never reached; the flow answered " + (reply ? reply->dump() : "nothing");
  if (!point && !reply) failure = "no reply to the clean run";
  scene.rest_hook();
  return reply;
}

// One kill point and the checks after the restart; failures are reported.
void crash_at(const Flow& flow, const Point& point, const std::string& label) {
  SCOPED_TRACE(label);
  Scene scene(flow);
  std::string failure;
  const auto reply = run_flow(flow, scene, point, failure);
  ASSERT_TRUE(failure.empty()) << failure;
  const bool succeeded = reply && reply->value("ok", false);

  scene.forget_feed_checkpoint();
  scene.start();
  const auto ready = scene.wait_ready();
  ASSERT_TRUE(ready.empty()) << ready << "\n" << scene.service()->output();

  const std::string told = reply ? reply->dump() : "no reply";
  for (const Stage stage : {Stage::AfterRestart, Stage::AfterSync}) {
    const char* when = stage == Stage::AfterRestart ? "after the restart" : "after the next sync";
    if (stage == Stage::AfterSync) {
      std::optional<json> synced;
      for (int tries = 0; tries < 50; ++tries) {
        synced = peers().ask(json{{"command", "sync_from_storage"}});
        if (!synced || synced->value("ok", false) || (*synced)["error"].value("code", "") != "already-syncing") break;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(synced && synced->value("ok", false)) << "the sync: " << (synced ? synced->dump() : "no reply");
    }
    const Snapshot s = scene.snapshot();
    const auto apart = disagreement(s);
    EXPECT_TRUE(apart.empty()) << when << ", reader and CouchDB disagree: " << apart << "\n  " << s.describe()
                               << "\n  the client was told: " << told;
    if (flow.holds) {
      const auto broken = flow.holds(s, succeeded, stage);
      EXPECT_TRUE(broken.empty()) << when << ": " << broken << "\n  " << s.describe()
                                  << "\n  the client was told: " << told;
    }
  }
  const auto pong = peers().ask(json{{"command", "ping"}}, 10s);
  EXPECT_TRUE(pong && pong->value("ok", false)) << "no pong after the restart";
}

class CrashSweep : public ::testing::TestWithParam<Flow> {};

TEST_P(CrashSweep, AKillAtAnyStepLosesNothing) {
  const Flow& flow = GetParam();
  Counted counted;
  {
    Scene scene(flow);
    std::string failure;
    const auto reply = run_flow(flow, scene, std::nullopt, failure);
    ASSERT_TRUE(failure.empty()) << failure;
    if (flow.request) {
      ASSERT_TRUE(reply && reply->value("ok", false)) << (reply ? reply->dump() : "no reply");
    }
    counted.commands = peers().killer.commands();
    counted.requests = peers().killer.requests();
  }
  std::vector<Point> all;
  for (std::size_t i = 0; i < counted.commands.size(); ++i)
    all.push_back({Side::Reader, i + 1, false, counted.commands[i]});
  std::size_t writes = 0;
  for (std::size_t i = 0; i < counted.requests.size(); ++i) {
    const auto& [line, write] = counted.requests[i];
    all.push_back({Side::CouchDb, i + 1, false, line});
    if (write) {
      all.push_back({Side::CouchDb, i + 1, true, line});
      ++writes;
    }
  }
  const auto& points = all;
  const auto started = Clock::now();
  for (const auto& point : points)
    crash_at(flow, point, describe(point, counted.commands.size(), counted.requests.size()));
  const bool passed = !::testing::Test::HasFailure();
  const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::cout << fmt::format("crash sweep | {} | reader commands {} | CouchDB requests {} ({} writes) | points {} of {} "
                           "killed | {} | {:.1f} s\n",
                           flow.name, counted.commands.size(), counted.requests.size(), writes, points.size(),
                           all.size(), passed ? "pass" : "FAIL", seconds);
  RecordProperty("reader_commands", static_cast<int>(counted.commands.size()));
  RecordProperty("couchdb_requests", static_cast<int>(counted.requests.size()));
  RecordProperty("points_killed", static_cast<int>(points.size()));
}

INSTANTIATE_TEST_SUITE_P(Flows, CrashSweep, ::testing::ValuesIn(kFlows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace whorlnode::testing
