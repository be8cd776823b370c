// Faults at every step, not at a few chosen ones. Each operation is first run
// cleanly to count the reader commands and CouchDB requests it makes; then it
// is run again once per command and per request with that one failing (the
// reader NACKs it, stays silent or answers garbage; CouchDB answers 500 or
// 409 or drops the connection). After each run, and after one clean
// Reconcile, the invariants must hold:
//   - a success reply only when the asked-for effect happened;
//   - every enrollment record names a slot holding that user's template;
//   - no reader slot holds a template no record accounts for;
//   - the dispatcher still serves (a ping answers).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatcher/core_task.hpp"
#include "reader-sim/simulator.hpp"
#include "resolver/couchdb_resolver.hpp"
#include "storage/couchdb_storage.hpp"
#include "support/couch_docs.hpp"
#include "support/couch_fault_proxy.hpp"
#include "support/encoding.hpp"
#include "support/finger_script.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"
#include "support/sim_fixture.hpp"
#include "support/test_helpers.hpp"
#include "template_store/couchdb_template_store.hpp"

namespace whorlnode::testing {
namespace {

using namespace std::chrono_literals;
using dispatcher::Answer;
using dispatcher::Request;
using nlohmann::json;
using protocol::DeviceCommand;
using reader_sim::Fault;
using reader_sim::Simulator;
namespace req = dispatcher::req;
namespace reply = dispatcher::reply;

// Every user's finger carries the user's id as its name.
Bytes template_of(const std::string& user) { return Simulator::template_for(user); }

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
    for (const auto& user : {enrolled_user(0), enrolled_user(1), new_user(), shared_only_user()}) {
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

  Simulator& sim() { return sim_; }
  CouchFaultProxy& proxy() { return proxy_; }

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

  // The enrollment records as CouchDB holds them: user -> slot.
  std::map<std::string, SlotPosition> records() {
    std::map<std::string, SlotPosition> out;
    for (const auto& doc : couch_.all_docs(enrollments_)) {
      const auto slot = doc.contains("n") ? doc["n"].get<int>() : doc.value("position", -1);
      out[doc["_id"].get<std::string>()] = static_cast<SlotPosition>(slot);
    }
    return out;
  }

  // Every user whose template the reader holds, with its slot.
  std::map<SlotPosition, std::string> reader() {
    std::map<SlotPosition, std::string> out;
    const std::vector<std::string> known{enrolled_user(0), enrolled_user(1), new_user(), shared_only_user()};
    for (SlotPosition s = 0; s < 8; ++s) {
      auto held = sim_.slot(s);
      if (!held) continue;
      std::string who = "<unknown>";
      for (const auto& user : known)
        if (*held == template_of(user)) who = user;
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
    config.reconcile_on_startup = false;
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
  asio::io_context io_;
  std::optional<dispatcher::DispatcherHandle> handle_;
  std::optional<support::TaskCompletion<dispatcher::DispatcherOutcome>> done_;
};

struct Operation {
  const char* name;
  bool vord;
  std::function<Request(World&)> arrange;  // sets the scene, returns the request
  // Whether the asked-for effect is there, given a success reply.
  std::function<bool(World&, const dispatcher::Reply&)> effect;
};

bool holds(World& w, SlotPosition slot, const std::string& user) {
  auto held = w.sim().slot(slot);
  return held && *held == template_of(user);
}

bool enrolled_and_loaded(World& w, const std::string& user, const dispatcher::Reply& r) {
  const auto* at = std::get_if<reply::EnrolledAt>(&r);
  if (at == nullptr) return false;
  auto records = w.records();
  return records.contains(user) && records[user] == at->position && holds(w, at->position, user);
}

bool gone(World& w, SlotPosition slot) {
  for (const auto& [user, s] : w.records())
    if (s == slot) return false;
  return !w.sim().slot(slot);
}

// Every record's slot holds its user's template (what a sync promises).
bool records_loaded(World& w) {
  for (const auto& [user, slot] : w.records())
    if (!holds(w, slot, user)) return false;
  return true;
}

const Operation kOperations[] = {
    {"enroll_user", false,
     [](World& w) -> Request {
       follow_display(w.sim(), w.new_user());
       return req::EnrollUser{w.new_user()};
     },
     [](World& w, const dispatcher::Reply& r) { return enrolled_and_loaded(w, w.new_user(), r); }},
    {"enroll_by_badge", true, [](World&) -> Request { return req::EnrollByBadge{"43", "C1"}; },
     [](World& w, const dispatcher::Reply& r) { return enrolled_and_loaded(w, w.shared_only_user(), r); }},
    {"identify", false,
     [](World& w) -> Request {
       w.sim().press(w.enrolled_user(0));
       return req::IdentifyOnce{std::nullopt};
     },
     [](World& w, const dispatcher::Reply& r) {
       const auto* hit = std::get_if<reply::Identified>(&r);
       return hit != nullptr && hit->user_id == w.enrolled_user(0) && hit->position == 0;
     }},
    {"verify", false,
     [](World& w) -> Request {
       w.sim().press(w.enrolled_user(1));
       return req::VerifyUser{w.enrolled_user(1), std::nullopt};
     },
     [](World&, const dispatcher::Reply& r) { return std::holds_alternative<reply::Verified>(r); }},
    {"delete_by_position", false, [](World&) -> Request { return req::DeleteByPosition{1}; },
     [](World& w, const dispatcher::Reply&) { return gone(w, 1); }},
    {"delete_by_user", false, [](World& w) -> Request { return req::DeleteByUser{w.enrolled_user(0)}; },
     [](World& w, const dispatcher::Reply&) { return gone(w, 0); }},
    {"delete_all", false, [](World&) -> Request { return req::DeleteAll{}; },
     [](World& w, const dispatcher::Reply&) { return w.records().empty() && w.sim().enrolled_count() == 0; }},
    {"sync_templates", false,
     [](World& w) -> Request {
       return req::SyncTemplates{{SyncEntry{5, template_of(w.shared_only_user())}}};
     },
     [](World& w, const dispatcher::Reply& r) {
       const auto* done = std::get_if<reply::SyncComplete>(&r);
       return done != nullptr && (done->failed.empty() ? holds(w, 5, w.shared_only_user()) : true);
     }},
    {"sync_from_storage", false, [](World&) -> Request { return req::SyncFromStorage{}; },
     [](World& w, const dispatcher::Reply& r) {
       const auto* done = std::get_if<reply::SyncComplete>(&r);
       return done != nullptr && (!done->failed.empty() || records_loaded(w));
     }},
    {"reconcile", false,
     [](World& w) -> Request {
       // Something to do: a lost slot to restore.
       w.sim().set_slot(1, std::nullopt);
       return req::Reconcile{};
     },
     [](World& w, const dispatcher::Reply& r) {
       const auto* done = std::get_if<reply::SyncComplete>(&r);
       return done != nullptr && (!done->failed.empty() || records_loaded(w));
     }},
};

std::string show(const Answer& answer) {
  return answer ? "ok: " + dispatcher::debug_string(*answer) : "error: " + answer.error().message();
}

std::string describe(const std::map<std::string, SlotPosition>& records) {
  std::string out;
  for (const auto& [user, slot] : records) out += fmt::format("{}@{} ", user, slot);
  return out;
}

std::string describe(const std::map<SlotPosition, std::string>& reader) {
  std::string out;
  for (const auto& [slot, user] : reader) out += fmt::format("{}:{} ", slot, user);
  return out;
}

// One faulty run and the checks after it; `arm` injects the fault.
void run_with_fault(const Operation& op, const std::string& fault_name, const std::function<void(World&)>& arm) {
  SCOPED_TRACE(fault_name);
  World world(op.vord);
  const Request request = op.arrange(world);
  world.sim().clear_command_log();
  world.proxy().reset_count();
  arm(world);
  const Answer answer = world.ask(request);
  world.sim().disarm_faults();
  world.proxy().disarm();
  world.sim().on_command({});
  world.sim().lift();

  if (answer) {
    EXPECT_TRUE(op.effect(world, *answer)) << "success without its effect: " << show(answer)
                                           << "\n  records: " << describe(world.records())
                                           << "\n  reader:  " << describe(world.reader());
  }

  const Answer reconciled = world.ask(req::Reconcile{});
  EXPECT_TRUE(reconciled) << "clean reconcile: " << show(reconciled);
  const auto records = world.records();
  const auto reader = world.reader();
  for (const auto& [user, slot] : records) {
    EXPECT_TRUE(reader.contains(slot) && reader.at(slot) == user)
        << "record " << user << "@" << slot << " without its template; reader: " << describe(reader)
        << " (the faulty run answered " << show(answer) << ")";
  }
  std::set<std::string> recorded;
  for (const auto& [user, slot] : records) recorded.insert(user);
  for (const auto& [slot, user] : reader) {
    EXPECT_TRUE(records.contains(user) && records.at(user) == slot)
        << "slot " << slot << " holds " << user << " that no record accounts for; records: " << describe(records)
        << " (the faulty run answered " << show(answer) << ")";
  }
  EXPECT_TRUE(world.ask(req::Ping{})) << "the dispatcher no longer serves";
}

class FaultSweep : public ::testing::TestWithParam<Operation> {};

TEST_P(FaultSweep, EveryStepFailedOnceKeepsReaderAndCouchDbInAgreement) {
  const Operation& op = GetParam();
  log::Capture quiet;  // keeps the sweep's thousands of lines out of the output

  // A clean run first: how many commands and requests the operation makes.
  std::size_t commands = 0;
  std::size_t requests = 0;
  {
    World world(op.vord);
    const Request request = op.arrange(world);
    world.sim().clear_command_log();
    world.proxy().reset_count();
    const Answer answer = world.ask(request);
    ASSERT_TRUE(answer) << show(answer);
    ASSERT_TRUE(op.effect(world, *answer)) << show(answer);
    commands = world.sim().command_log().size();
    requests = world.proxy().requests();
  }
  RecordProperty("reader_commands", static_cast<int>(commands));
  RecordProperty("couchdb_requests", static_cast<int>(requests));

  const std::pair<const char*, Fault> reader_faults[] = {
      {"nack", Fault::nack_with(protocol::NackCode{protocol::NackCode::Kind::DevErr, 0})},
      {"silence", Fault::silence()},
      {"garbage", Fault::garbage_bytes(Bytes(12, 0x00))},
  };
  for (std::size_t n = 1; n <= commands; ++n) {
    for (const auto& [name, fault] : reader_faults) {
      run_with_fault(op, fmt::format("reader command {} of {}: {}", n, commands, name),
                     [n, fault](World& w) { w.sim().fail_nth(std::nullopt, n, fault); });
    }
  }
  for (std::size_t n = 1; n <= requests; ++n) {
    for (auto fault : {CouchFault::ServerError, CouchFault::Conflict, CouchFault::DroppedConnection}) {
      run_with_fault(op, fmt::format("CouchDB request {} of {}: {}", n, requests, describe(fault)),
                     [n, fault](World& w) { w.proxy().fail_nth(n, fault); });
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace whorlnode::testing
