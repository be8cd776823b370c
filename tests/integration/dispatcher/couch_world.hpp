#pragma once
// One reader with its own CouchDB (PouchDB Server behind a fault proxy), the
// reader simulator and a running dispatcher: the world the durability tests
// and the fault sweep act in.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dispatcher/core_task.hpp"
#include "reader-sim/simulator.hpp"
#include "resolver/couchdb_resolver.hpp"
#include "storage/couchdb_storage.hpp"
#include "support/couch_docs.hpp"
#include "support/couch_fault_proxy.hpp"
#include "support/encoding.hpp"
#include "support/finger_script.hpp"
#include "support/pouchdb_server.hpp"
#include "support/sim_fixture.hpp"
#include "support/test_helpers.hpp"
#include "template_store/couchdb_template_store.hpp"

namespace whorlnode::testing::world {

using namespace std::chrono_literals;
using dispatcher::Answer;
using dispatcher::Request;
using nlohmann::json;
using protocol::DeviceCommand;
using reader_sim::Fault;
using reader_sim::Simulator;
namespace req = dispatcher::req;
namespace reply = dispatcher::reply;

inline std::string percent_encoded(const std::string& id) {
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Every user's finger carries the user's id as its name.
inline Bytes template_of(const std::string& user) { return Simulator::template_for(user); }

// One reader, its CouchDB (behind the fault proxy) and a running dispatcher.
// Two enrolled users at slots 0 and 1; a third known user without template;
// a fourth with a shared template but no enrollment yet.
class World {
 public:
  explicit World(bool vord)
      : couch_(PouchDbServer::shared()),
        enrollments_(couch_.fresh_db("enr")),
        templates_(couch_.fresh_db("tpl")),
        users_(couch_.fresh_db("usr")),
        proxy_(couch_.url()),
        sim_(reader_sim::SimulatorOptions{.baud = 115200}),
        vord_(vord) {
    couch_.create_db(enrollments_);
    couch_.create_db(templates_);
    couch_.create_db(users_);
    std::vector<json> enrolled, templates, users;
    for (const auto& [user, slot] : {std::pair{enrolled_user(0), 0}, std::pair{enrolled_user(1), 1}}) {
      enrolled.push_back(enrollment_doc(user, slot));
      templates.push_back(template_doc(user));
      sim_.set_slot(static_cast<SlotPosition>(slot), template_of(user));
    }
    templates.push_back(template_doc(shared_only_user()));
    for (const auto& user : {enrolled_user(0), enrolled_user(1), new_user(), shared_only_user(), other_user()}) {
      if (vord_) {
        const auto at = user.find("::");
        users.push_back(json{{"_id", user}, {"badge", user.substr(at + 2)}, {"contract", user.substr(0, at)},
                             {"enabled", true}});
      } else {
        users.push_back(user_doc(user, {.name = user, .enabled = true}));
      }
    }
    couch_.put_docs(enrollments_, enrolled);
    couch_.put_docs(templates_, templates);
    couch_.put_docs(users_, users);
    start();
  }

  ~World() {
    handle_.reset();
    io_.stop();
  }

  std::string enrolled_user(int i) const { return vord_ ? fmt::format("C1::{}", 10 + i) : (i ? "bob" : "alice"); }
  std::string new_user() const { return vord_ ? "C1::42" : "carol"; }
  std::string shared_only_user() const { return vord_ ? "C1::43" : "dave"; }
  // Known, without template or enrollment: the one more enrollment after a fault.
  std::string other_user() const { return vord_ ? "C1::44" : "erin"; }
  // How that user is enrolled in this world's mode.
  Request enroll_other() const {
    if (vord_) return req::EnrollByBadge{"44", "C1"};
    return req::EnrollUser{other_user()};
  }

  Simulator& sim() { return sim_; }
  CouchFaultProxy& proxy() { return proxy_; }
  PouchDbServer& couch() { return couch_; }
  const std::string& enrollment_db() const { return enrollments_; }
  const std::string& template_db() const { return templates_; }
  const std::string& user_db() const { return users_; }

  // The request line prefix of a write of `user`'s document in the
  // enrollment database, for the proxy's fail_next_matching.
  std::string enrollment_put(const std::string& user) const {
    return "PUT /" + enrollments_ + "/" + percent_encoded(user);
  }
  std::string template_put(const std::string& user) const {
    return "PUT /" + templates_ + "/" + percent_encoded(user);
  }

  // Several requests queued at once, in this order; runs until all answered.
  std::vector<Answer> ask_all(std::vector<Request> requests) {
    std::vector<std::optional<Answer>> answers(requests.size());
    std::size_t left = requests.size();
    auto call = [this, &answers, &left](Request r, std::size_t i) -> asio::awaitable<void> {
      answers[i] = co_await handle_->request(std::move(r));
      if (--left == 0) io_.stop();
    };
    for (std::size_t i = 0; i < requests.size(); ++i) asio::co_spawn(io_, call(std::move(requests[i]), i), asio::detached);
    io_.restart();
    io_.run_for(60s);
    std::vector<Answer> out;
    for (auto& answer : answers)
      out.push_back(answer ? *answer
                           : Answer(std::unexpected(
                                 dispatcher::DispatcherError::of(dispatcher::DispatcherError::Kind::Shutdown))));
    return out;
  }

  // A fresh service on the same reader and CouchDB: what a restart gives
  // (with the start-up reconcile when asked for).
  void restart(bool reconcile_on_startup = false, bool check_uncached = false) {
    reconcile_on_startup_ = reconcile_on_startup;
    check_uncached_ = check_uncached;
    handle_.reset();
    io_.restart();
    io_.run_for(50ms);
    done_.reset();
    start();
  }

  // Lets the dispatcher run (its uploads and slot checks included) until
  // `done` holds or the time is up; says whether it held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_for(20ms);
    }
    return true;
  }
  // Lets what the dispatcher starts on its own (a reset reader's full sync,
  // a retry of what a sync left) begin and finish.
  void settle() {
    run_until([] { return false; }, 150ms);
    run_until([&] { return !status_->sync_running; }, 10s);
  }
  // The last sync has finished and no other runs.
  bool sync_idle() const { return status_->last_sync.has_value() && !status_->sync_running; }
  const status::StatusBoard& status() const { return *status_; }

  // A second finger of the same person: a re-enrollment that changes the template.
  static std::string second_finger(const std::string& user) { return user + "#2"; }

  Answer ask(Request request) {
    std::optional<Answer> answer;
    auto call = [this, &answer](Request r) -> asio::awaitable<void> {
      answer = co_await handle_->request(std::move(r));
      io_.stop();
    };
    asio::co_spawn(io_, call(std::move(request)), asio::detached);
    io_.restart();
    io_.run_for(60s);
    if (!answer) return std::unexpected(dispatcher::DispatcherError::of(dispatcher::DispatcherError::Kind::Shutdown));
    return *answer;
  }

  // The enrollment records as CouchDB holds them: user -> slot (revocation
  // markers are not records).
  std::map<std::string, SlotPosition> records() {
    std::map<std::string, SlotPosition> out;
    for (const auto& doc : couch_.all_docs(enrollments_)) {
      if (!doc.contains("n") && !doc.contains("position")) continue;
      const auto slot = doc.contains("n") ? doc["n"].get<int>() : doc.value("position", -1);
      out[doc["_id"].get<std::string>()] = static_cast<SlotPosition>(slot);
    }
    return out;
  }

  // Every user whose template the reader holds, with its slot (a user's
  // second finger is that user's too).
  std::map<SlotPosition, std::string> reader() {
    std::map<SlotPosition, std::string> out;
    const std::vector<std::string> known{enrolled_user(0), enrolled_user(1), new_user(), shared_only_user(),
                                         other_user()};
    for (SlotPosition s = 0; s < 8; ++s) {
      auto held = sim_.slot(s);
      if (!held) continue;
      std::string who = "<unknown>";
      for (const auto& user : known)
        if (*held == template_of(user) || *held == template_of(second_finger(user))) who = user;
      out[s] = who;
    }
    return out;
  }

 private:
  void start() {
    auto storage = run_on(io_, storage::CouchDbStorage::connect(proxy_.url(), enrollments_));
    if (!storage) throw std::runtime_error(storage.error().message());
    auto store = run_on(io_, template_store::CouchDbTemplateStore::connect(proxy_.url(), templates_));
    if (!store) throw std::runtime_error(store.error().message());
    dispatcher::DispatcherConfig config;
    config.storage = *storage;
    config.template_store = *store;
    if (vord_) {
      auto resolver = resolver::VordResolver::create(proxy_.url(), users_);
      config.resolver = *resolver;
    } else {
      auto resolver = resolver::NormalResolver::create(proxy_.url(), users_);
      config.resolver = *resolver;
    }
    config.reconcile_on_startup = reconcile_on_startup_;
    config.check_uncached_on_startup = check_uncached_;
    status_ = std::make_shared<status::StatusBoard>();
    config.status = status_;
    config.silent_retry_budget = 0;
    config.timing = fast_dispatcher_timing();
    auto port = driver::SerialPort::open(sim_.device_path(), sim_.baud());
    if (!port) throw std::runtime_error(port.error());
    driver::SerialTransport transport(io_.get_executor(), std::move(*port), driver::TransportTiming{400ms});
    auto spawned = dispatcher::spawn_dispatcher(io_.get_executor(), std::move(transport), std::move(config));
    handle_.emplace(std::move(spawned.handle));
    done_.emplace(std::move(spawned.completion));
    // Let the core task open the reader before anything is counted.
    if (!ask(req::Ping{})) throw std::runtime_error("the dispatcher does not answer");
  }

  PouchDbServer& couch_;
  std::string enrollments_;
  std::string templates_;
  std::string users_;
  CouchFaultProxy proxy_;
  Simulator sim_;
  bool vord_;
  bool reconcile_on_startup_ = false;
  bool check_uncached_ = false;
  std::shared_ptr<status::StatusBoard> status_ = std::make_shared<status::StatusBoard>();
  asio::io_context io_;
  std::optional<dispatcher::DispatcherHandle> handle_;
  std::optional<support::TaskCompletion<dispatcher::DispatcherOutcome>> done_;
};

inline std::string show(const Answer& answer) {
  return answer ? "ok: " + dispatcher::debug_string(*answer) : "error: " + answer.error().message();
}

inline std::string describe(const std::map<std::string, SlotPosition>& records) {
  std::string out;
  for (const auto& [user, slot] : records) out += fmt::format("{}@{} ", user, slot);
  return out;
}

inline std::string describe(const std::map<SlotPosition, std::string>& reader) {
  std::string out;
  for (const auto& [slot, user] : reader) out += fmt::format("{}:{} ", slot, user);
  return out;
}

}  // namespace whorlnode::testing::world
