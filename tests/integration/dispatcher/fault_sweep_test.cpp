// Faults at every step, not at a few chosen ones. Each operation is first run
// cleanly to count the reader commands and CouchDB requests it makes; then it
// is run again once per command and per request with that one failing (the
// reader NACKs it, stays silent or answers garbage; CouchDB answers 500 or
// 409 or drops the connection). After each run:
//   - a success reply only when the asked-for effect happened;
//   - one more enrollment of another user succeeds at once, without a
//     reconcile (a failure blocks nothing);
// and after one clean Reconcile and one clean SyncFromStorage (what every
// reader runs when anyone enrolls anywhere):
//   - the effect of every success still holds (a reply is a promise);
//   - a failed request left what it found;
//   - every enrollment record names a slot holding that user's template;
//   - no reader slot holds a template no record accounts for;
//   - the dispatcher still serves (a ping answers).

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "couch_world.hpp"
#include "support/log.hpp"

namespace whorlnode::testing::world {
namespace {

using Check = std::function<bool(World&, const dispatcher::Reply&)>;
using Kept = std::function<bool(World&)>;

struct Operation {
  const char* name;
  bool vord;
  std::function<Request(World&)> arrange;  // sets the scene, returns the request
  // Whether the asked-for effect is there, given a success reply.
  Check effect;
  // Whether it still holds after the clean reconcile and sync; none for an
  // effect that is not meant to last (a reset, an upload nobody recorded).
  Check lasts = {};
  // After a failure and the clean reconcile and sync: what the request found
  // is still there. None where a failure may leave part of the work done.
  Kept kept = {};
  // How the request is made, when not simply asked (several at once).
  std::function<Answer(World&, Request)> act = {};
  bool clean_run_succeeds = true;
};

bool holds(World& w, SlotPosition slot, const std::string& user) {  // user: whose finger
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

bool recorded_at(World& w, const std::string& user, SlotPosition slot, const std::string& finger) {
  auto records = w.records();
  return records.contains(user) && records[user] == slot && holds(w, slot, finger);
}

bool absent(World& w, const std::string& user) {
  if (w.records().contains(user)) return false;
  for (const auto& [slot, who] : w.reader())
    if (who == user) return false;
  return true;
}

// Every record's slot holds its user's template (what a sync promises).
bool records_loaded(World& w) {
  for (const auto& [user, slot] : w.records())
    if (!holds(w, slot, user)) return false;
  return true;
}

// The two users enrolled before the run are where they were.
bool both_kept(World& w) {
  return recorded_at(w, w.enrolled_user(0), 0, w.enrolled_user(0)) &&
         recorded_at(w, w.enrolled_user(1), 1, w.enrolled_user(1));
}

const Operation kOperations[] = {
    {"enroll_user", false,
     [](World& w) -> Request {
       follow_display(w.sim(), w.new_user());
       return req::EnrollUser{w.new_user()};
     },
     [](World& w, const dispatcher::Reply& r) { return enrolled_and_loaded(w, w.new_user(), r); },
     [](World& w, const dispatcher::Reply& r) { return enrolled_and_loaded(w, w.new_user(), r); },
     [](World& w) { return absent(w, w.new_user()) && both_kept(w); }},
    {"enroll_by_badge", true, [](World&) -> Request { return req::EnrollByBadge{"43", "C1"}; },
     [](World& w, const dispatcher::Reply& r) { return enrolled_and_loaded(w, w.shared_only_user(), r); },
     [](World& w, const dispatcher::Reply& r) { return enrolled_and_loaded(w, w.shared_only_user(), r); },
     both_kept},
    {"identify", false,
     [](World& w) -> Request {
       w.sim().press(w.enrolled_user(0));
       return req::IdentifyOnce{std::nullopt};
     },
     [](World& w, const dispatcher::Reply& r) {
       const auto* hit = std::get_if<reply::Identified>(&r);
       return hit != nullptr && hit->user_id == w.enrolled_user(0) && hit->position == 0;
     },
     {}, both_kept},
    {"verify", false,
     [](World& w) -> Request {
       w.sim().press(w.enrolled_user(1));
       return req::VerifyUser{w.enrolled_user(1), std::nullopt};
     },
     [](World&, const dispatcher::Reply& r) { return std::holds_alternative<reply::Verified>(r); }, {}, both_kept},
    {"delete_by_position", false, [](World&) -> Request { return req::DeleteByPosition{1}; },
     [](World& w, const dispatcher::Reply&) { return gone(w, 1); },
     [](World& w, const dispatcher::Reply&) { return absent(w, w.enrolled_user(1)); }, both_kept},
    {"delete_by_user", false, [](World& w) -> Request { return req::DeleteByUser{w.enrolled_user(0)}; },
     [](World& w, const dispatcher::Reply&) { return gone(w, 0); },
     [](World& w, const dispatcher::Reply&) { return absent(w, w.enrolled_user(0)); }, both_kept},
    // A reset: the next sync takes the fleet's state again, so nothing of it
    // is meant to last.
    {"delete_all", false, [](World&) -> Request { return req::DeleteAll{}; },
     [](World& w, const dispatcher::Reply&) { return w.records().empty() && w.sim().enrolled_count() == 0; }},
    {"sync_templates", false,
     [](World& w) -> Request {
       return req::SyncTemplates{{SyncEntry{5, template_of(w.shared_only_user())}}};
     },
     [](World& w, const dispatcher::Reply& r) {
       const auto* done = std::get_if<reply::SyncComplete>(&r);
       return done != nullptr && (done->failed.empty() ? holds(w, 5, w.shared_only_user()) : true);
     },
     {}, both_kept},
    {"sync_from_storage", false, [](World&) -> Request { return req::SyncFromStorage{}; },
     [](World& w, const dispatcher::Reply& r) {
       const auto* done = std::get_if<reply::SyncComplete>(&r);
       return done != nullptr && (!done->failed.empty() || records_loaded(w));
     },
     {}, both_kept},
    {"reconcile", false,
     [](World& w) -> Request {
       // Something to do: a lost slot to restore.
       w.sim().set_slot(1, std::nullopt);
       return req::Reconcile{};
     },
     [](World& w, const dispatcher::Reply& r) {
       const auto* done = std::get_if<reply::SyncComplete>(&r);
       return done != nullptr && (!done->failed.empty() || records_loaded(w));
     },
     {}, both_kept},

    // Scenes the sweep does not reach by itself.
    // A delete, then another reader enrolls someone (every reader syncs).
    {"delete_then_peer_enrollment", false, [](World& w) -> Request { return req::DeleteByUser{w.enrolled_user(1)}; },
     [](World& w, const dispatcher::Reply&) { return absent(w, w.enrolled_user(1)); },
     [](World& w, const dispatcher::Reply&) { return absent(w, w.enrolled_user(1)); }, both_kept,
     [](World& w, Request request) {
       Answer answer = w.ask(std::move(request));
       (void)w.ask(req::SyncFromStorage{});
       return answer;
     }},
    // A re-enrollment that times out (the finger keeps lifting at the first
    // capture): the old one stays.
    {"reenrollment_times_out", false,
     [](World& w) -> Request {
       follow_display(w.sim(), World::second_finger(w.enrolled_user(0)));
       // Armed as faults, so that what a shortened run leaves unfired is
       // disarmed with the sweep's own fault.
       for (std::size_t n = 1; n <= 5; ++n)
         w.sim().fail_nth(DeviceCommand::Capture, n,
                          Fault::nack_with(protocol::NackCode{protocol::NackCode::Kind::FingerIsNotPressed, 0}));
       return req::EnrollUser{w.enrolled_user(0)};
     },
     [](World& w, const dispatcher::Reply& r) { return enrolled_and_loaded(w, w.enrolled_user(0), r); }, {},
     both_kept, {}, false},
    // The enrollment after one whose record write failed.
    {"enrollment_after_failed_record_write", false,
     [](World& w) -> Request {
       w.proxy().fail_next_matching(w.enrollment_put(w.new_user()), CouchFault::ServerError);
       follow_display(w.sim(), w.new_user());
       const Answer failed = w.ask(req::EnrollUser{w.new_user()});
       if (failed) ADD_FAILURE() << "the record write did not fail: " << show(failed);
       return req::EnrollUser{w.new_user()};
     },
     [](World& w, const dispatcher::Reply& r) { return enrolled_and_loaded(w, w.new_user(), r); },
     [](World& w, const dispatcher::Reply& r) { return enrolled_and_loaded(w, w.new_user(), r); },
     [](World& w) { return absent(w, w.new_user()) && both_kept(w); }},
    // A reconcile queues two restores; before they upload, the first user
    // re-enrolls with another finger and the second is deleted.
    {"reenrollment_and_delete_during_restore", false,
     [](World& w) -> Request {
       w.sim().set_slot(0, std::nullopt);
       w.sim().set_slot(1, std::nullopt);
       follow_display(w.sim(), World::second_finger(w.enrolled_user(0)));
       return req::Reconcile{};
     },
     [](World& w, const dispatcher::Reply&) {
       return recorded_at(w, w.enrolled_user(0), 0, World::second_finger(w.enrolled_user(0))) &&
              absent(w, w.enrolled_user(1));
     },
     [](World& w, const dispatcher::Reply&) {
       return recorded_at(w, w.enrolled_user(0), 0, World::second_finger(w.enrolled_user(0))) &&
              absent(w, w.enrolled_user(1));
     },
     {},
     [](World& w, Request request) -> Answer {
       auto answers = w.ask_all({std::move(request), req::EnrollUser{w.enrolled_user(0)},
                                 req::DeleteByUser{w.enrolled_user(1)}});
       for (auto& answer : answers)
         if (!answer) return answer;
       return answers[1];
     }},
    // A template document this reader cannot read (a newer format).
    {"unreadable_template_document", false,
     [](World& w) -> Request {
       auto doc = *w.couch().get_doc(w.template_db(), w.enrolled_user(1));
       doc["format"] = "raw-v2";
       w.couch().put_doc(w.template_db(), doc);
       return req::SyncFromStorage{};
     },
     [](World& w, const dispatcher::Reply&) { return both_kept(w); },
     [](World& w, const dispatcher::Reply&) { return both_kept(w); }, both_kept},
    // The connection drops after CouchDB committed the enrollment's record.
    {"dropped_after_committed_enrollment_write", false,
     [](World& w) -> Request {
       w.proxy().fail_next_matching(w.enrollment_put(w.new_user()), CouchFault::DroppedAfterCommit);
       follow_display(w.sim(), w.new_user());
       return req::EnrollUser{w.new_user()};
     },
     [](World& w, const dispatcher::Reply& r) { return enrolled_and_loaded(w, w.new_user(), r); },
     [](World& w, const dispatcher::Reply& r) { return enrolled_and_loaded(w, w.new_user(), r); },
     [](World& w) { return absent(w, w.new_user()) && both_kept(w); }},
};

Answer perform(const Operation& op, World& world, Request request) {
  return op.act ? op.act(world, std::move(request)) : world.ask(std::move(request));
}

// One faulty run and the checks after it; `arm` injects the fault.
void run_with_fault(const Operation& op, const std::string& fault_name, const std::function<void(World&)>& arm) {
  SCOPED_TRACE(fault_name);
  World world(op.vord);
  const Request request = op.arrange(world);
  world.sim().clear_command_log();
  world.proxy().reset_count();
  arm(world);
  const Answer answer = perform(op, world, request);
  world.sim().disarm_faults();
  world.proxy().disarm();
  world.sim().on_command({});
  world.sim().lift();

  if (answer) {
    EXPECT_TRUE(op.effect(world, *answer)) << "success without its effect: " << show(answer)
                                           << "\n  records: " << describe(world.records())
                                           << "\n  reader:  " << describe(world.reader());
  }

  // A failure blocks nothing: the next person enrolls at once.
  follow_display(world.sim(), world.other_user());
  const Answer next = world.ask(world.enroll_other());
  EXPECT_TRUE(next && enrolled_and_loaded(world, world.other_user(), *next))
      << "the next enrollment: " << show(next) << " (the faulty run answered " << show(answer) << ")";
  world.sim().on_command({});
  world.sim().lift();

  world.settle();
  const Answer reconciled = world.ask(req::Reconcile{});
  EXPECT_TRUE(reconciled) << "clean reconcile: " << show(reconciled);
  const Answer synced = world.ask(req::SyncFromStorage{});
  EXPECT_TRUE(synced) << "clean sync: " << show(synced);
  if (answer && op.lasts) {
    EXPECT_TRUE(op.lasts(world, *answer)) << "a success undone: " << show(answer)
                                          << "\n  records: " << describe(world.records())
                                          << "\n  reader:  " << describe(world.reader());
  }
  if (!answer && op.kept) {
    EXPECT_TRUE(op.kept(world)) << "a failure did not leave what it found: " << show(answer)
                                << "\n  records: " << describe(world.records())
                                << "\n  reader:  " << describe(world.reader());
  }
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
    const Answer answer = perform(op, world, request);
    if (op.clean_run_succeeds) {
      ASSERT_TRUE(answer) << show(answer);
      ASSERT_TRUE(op.effect(world, *answer)) << show(answer);
    } else {
      ASSERT_FALSE(answer) << show(answer);
    }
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
}  // namespace whorlnode::testing::world
