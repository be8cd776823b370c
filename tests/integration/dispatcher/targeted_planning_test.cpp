// The sync for the users a change named: each rule of the full planning,
// applied to those users only, and the same end state as a full sync.

#include <random>

#include <fmt/format.h>

#include "flow_fixture.hpp"

namespace whorlnode::testing {
namespace {

class TargetedPlanningTest : public FlowTest {
 protected:
  void SetUp() override {
    templates = std::make_shared<FakeTemplateStore>();
    resolver = std::make_shared<FakeResolver>();
  }
  dispatcher::Plan targeted(std::vector<UserId> users) {
    return run(dispatcher::plan_for_users(state(), std::move(users)));
  }
  // Uploads a plan with the sync's own upload steps: a new user's record is
  // written once the slot holds the template, a kept user's caches it.
  void upload(std::vector<SyncEntry> plan) {
    dispatcher::begin_sync(state(), std::move(plan), std::nullopt);
    while (!state().sync_queue.empty()) run(one_upload(state()));
  }
  static asio::awaitable<bool> one_upload(dispatcher::DispatcherState& s) {
    co_await dispatcher::upload_step(s);
    co_return true;
  }
  void enrolled(const UserId& user, SlotPosition slot, const Bytes& bytes) {
    sim.set_slot(slot, bytes);
    storage->put(record(user, slot, bytes));
    templates->set(user, bytes);
    resolver->add_user(user);
  }
  std::optional<std::string> field_of(std::string_view message, std::string_view name) const {
    auto found = logs.find(message);
    if (found.empty()) return std::nullopt;
    return found.back().field(name);
  }
  // Who is on the reader with which template, as storage maps them.
  std::map<UserId, std::optional<Bytes>> reader_state() {
    std::map<UserId, std::optional<Bytes>> out;
    for (const auto& r : storage->records()) out[r.user_id] = sim.slot(r.position);
    return out;
  }
};

TEST_F(TargetedPlanningTest, EachRuleAppliesToTheNamedUsersOnly) {
  enrolled("alice", 0, tpl("alice"));
  enrolled("bob", 1, tpl("bob"));
  enrolled("carol", 2, tpl("carol"));
  enrolled("dave", 3, tpl("dave"));
  enrolled("untouched", 4, tpl("untouched"));
  templates->set("alice", tpl("alice-second-finger"));  // re-enrolled elsewhere
  resolver->set_enabled("bob", false);                   // disabled in the users database
  templates->remove("carol");                            // template deleted
  templates->set("erin", tpl("erin"));                   // new elsewhere
  resolver->add_user("erin");
  templates->set("frank", tpl("frank"));  // new, but the user is disabled
  resolver->add_user("frank", false);
  templates->set("gina", tpl("gina"));  // new, but not named by the change
  resolver->add_user("gina");
  resolver->set_enabled("untouched", false);  // not named either

  auto plan = targeted({"frank", "erin", "carol", "bob", "alice", "dave", "erin"});

  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan, (std::vector<SyncEntry>{{0, tpl("alice-second-finger")}, {1, tpl("erin")}}));
  // erin's record waits for her upload.
  EXPECT_EQ(storage->records(), (std::vector<storage::Enrollment>{record("alice", 0, tpl("alice")),
                                                                  record("dave", 3, tpl("dave")),
                                                                  record("untouched", 4, tpl("untouched"))}));
  upload(*plan);
  EXPECT_EQ(storage->records(), (std::vector<storage::Enrollment>{record("alice", 0, tpl("alice-second-finger")),
                                                                  record("erin", 1, tpl("erin")), record("dave", 3, tpl("dave")),
                                                                  record("untouched", 4, tpl("untouched"))}));
  EXPECT_EQ(sim.slot(2), std::nullopt);
  EXPECT_EQ(sim.slot(4), tpl("untouched"));
  EXPECT_EQ(field_of("sync: changed users planned", "users"), "6");
  EXPECT_EQ(field_of("sync: changed users planned", "skipped_disabled"), "1");
}

// Not knowing is no reason to act on anyone, nor to call the change done:
// the user is kept, and named as unfinished.
TEST_F(TargetedPlanningTest, UnknownStatusAndStoreErrorsKeepTheUserAndLeaveHimUnfinished) {
  enrolled("alice", 0, tpl("alice"));
  enrolled("bob", 1, tpl("bob"));
  templates->set("carol", tpl("carol"));
  resolver->add_user("carol");
  resolver->fail_next(1, "is_enabled_many");
  auto kept = targeted({"alice"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(state().sync_unfinished, std::vector<UserId>{"alice"});
  dispatcher::abandon_plan(state());
  templates->fail_next(1, "get_many");
  auto also_kept = targeted({"bob", "carol"});
  ASSERT_TRUE(also_kept);
  EXPECT_EQ(state().sync_unfinished, (std::vector<UserId>{"bob", "carol"}));
  EXPECT_EQ(storage->size(), 2u);
  EXPECT_EQ(sim.count(DeviceCommand::DeleteId), 0u);
}

// A full reader: the new user who does not fit is reported, and every
// removal and update named with him still happens.
TEST_F(TargetedPlanningTest, AFullReaderStillAppliesRemovalsAndUpdatesBesideANewUserWhoDoesNotFit) {
  for (SlotPosition slot = 0; slot < kSlotCount; ++slot) {
    const UserId user = fmt::format("u{:04}", slot);
    storage->put(record(user, slot, tpl(user)));
    templates->set(user, tpl(user));
    resolver->add_user(user);
  }
  sim.set_slot(1, tpl("u0001"));
  templates->set("aaron", tpl("aaron"));  // new, sorts before the others
  resolver->add_user("aaron");
  resolver->set_enabled("u0001", false);          // disabled
  templates->set("u0002", tpl("u0002-second"));   // re-enrolled elsewhere

  auto plan = targeted({"aaron", "u0001", "u0002"});

  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan, (std::vector<SyncEntry>{{2, tpl("u0002-second")}}));
  EXPECT_FALSE(storage->at(1).has_value());
  EXPECT_FALSE(sim.slot(1).has_value());
  EXPECT_EQ(field_of("sync: changed users planned", "did_not_fit"), "1");
  EXPECT_EQ(state().status->did_not_fit, 1u);
  EXPECT_EQ(logs.find("sync: device capacity exhausted, stopping").size(), 1u);
}

// Random changes to the shared databases, followed change by change through
// the targeted plan: a full sync from storage afterwards finds nothing left
// to load, remove or reload. (A full sync reaches the same state.)
TEST_F(TargetedPlanningTest, AFullSyncAfterTheChangesFindsNothingToDo) {
  const std::vector<UserId> people = {"ann", "ben", "cat", "dan", "eve", "fay", "gus"};
  std::mt19937 random(20);
  enrolled("ann", 0, tpl("ann"));
  enrolled("ben", 1, tpl("ben"));
  for (int round = 0; round < 40; ++round) {
    std::vector<UserId> changed;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < changes; ++k) {
      const UserId& user = people[random() % people.size()];
      const std::string finger = user + "-" + std::to_string(random() % 3);
      switch (random() % 5) {
        case 0: templates->set(user, tpl(finger)); resolver->add_user(user); break;  // new or updated
        case 1: templates->remove(user); break;                                       // deleted
        case 2: resolver->add_user(user, false); break;                               // disabled
        case 3: resolver->add_user(user, true); break;                                // re-enabled
        default: templates->set(user, tpl(finger)); break;                            // updated only
      }
      changed.push_back(user);
    }
    auto plan = targeted(changed);
    ASSERT_TRUE(plan) << plan.error().message();
    upload(*plan);
    const auto after_targeted = reader_state();
    const auto deletes = sim.count(DeviceCommand::DeleteId);

    auto full = run(dispatcher::plan_from_storage(state()));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_TRUE(full->empty()) << "round " << round;
    EXPECT_EQ(sim.count(DeviceCommand::DeleteId), deletes) << "round " << round;
    EXPECT_EQ(reader_state(), after_targeted) << "round " << round;
    // Every enrolled user holds the store's current template.
    for (const auto& r : storage->records()) {
      auto stored = run(templates->get(r.user_id));
      ASSERT_TRUE(stored);
      EXPECT_EQ(sim.slot(r.position), *stored) << r.user_id << " round " << round;
    }
  }
}

}  // namespace
}  // namespace whorlnode::testing
