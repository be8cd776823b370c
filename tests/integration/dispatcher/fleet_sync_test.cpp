// What the fleet did reaches this reader: templates enrolled elsewhere while
// it was off, templates that changed in the store, uploads that failed. One
// reader against PouchDB Server and the simulator.

#include <gtest/gtest.h>

#include "couch_world.hpp"
#include "support/log.hpp"

namespace whorlnode::testing::world {
namespace {

// Writes the document whole, over whatever revision CouchDB holds.
void upsert(PouchDbServer& couch, const std::string& db, json doc) {
  if (auto held = couch.get_doc(db, doc["_id"].get<std::string>())) doc["_rev"] = (*held)["_rev"];
  couch.put_doc(db, doc);
}

class FleetSync : public ::testing::Test {
 protected:
  log::Capture logs;
  World w{false};

  SlotPosition slot_of(const std::string& user) {
    const auto records = w.records();
    return records.contains(user) ? records.at(user) : SlotPosition{9999};
  }
  bool holds(const std::string& user, const std::string& finger) {
    const auto records = w.records();
    if (!records.contains(user)) return false;
    const auto held = w.sim().slot(records.at(user));
    return held && *held == template_of(finger);
  }
};

TEST_F(FleetSync, AReaderThatWasOffLoadsAtStartWhatTheFleetEnrolledMeanwhileExceptItsOwnDeletes) {
  // Deleted here before the stop: stays deleted whatever the store holds.
  ASSERT_TRUE(w.ask(req::DeleteByUser{w.enrolled_user(1)}));
  // Enrolled on other readers while this one was off: one pending (dave,
  // already in the world's store), one enabled, one whose user is disabled.
  upsert(w.couch(), w.template_db(), template_doc(w.new_user()));
  upsert(w.couch(), w.template_db(), template_doc(w.other_user()));
  upsert(w.couch(), w.user_db(), user_doc(w.other_user(), {.name = w.other_user(), .enabled = false}));

  w.restart(/*reconcile_on_startup=*/true);
  ASSERT_TRUE(w.run_until([&] { return w.sync_idle(); }));

  EXPECT_TRUE(holds(w.enrolled_user(0), w.enrolled_user(0))) << describe(w.records());
  EXPECT_TRUE(holds(w.shared_only_user(), w.shared_only_user())) << describe(w.records());
  EXPECT_TRUE(holds(w.new_user(), w.new_user())) << describe(w.records());
  EXPECT_FALSE(w.records().contains(w.enrolled_user(1))) << describe(w.records());
  EXPECT_FALSE(w.records().contains(w.other_user())) << describe(w.records());
  EXPECT_FALSE(logs.contains("sync: unmapped templates not loaded (startup policy — unmapped on a non-empty cabinet "
                             "means revoked, not pending)"));
  // Every record names a slot the reader really holds, and nothing else is on it.
  std::map<SlotPosition, std::string> expected;
  for (const auto& [user, slot] : w.records()) expected[slot] = user;
  EXPECT_EQ(describe(w.reader()), describe(expected));
}

TEST_F(FleetSync, ATemplateChangedInTheStoreReplacesTheOneInTheUsersSlotOnce) {
  // carol enrolls here (her record caches her template); alice and bob have
  // records of an older version that cache none.
  follow_display(w.sim(), w.new_user());
  ASSERT_TRUE(w.ask(req::EnrollUser{w.new_user()}));
  const SlotPosition carol = slot_of(w.new_user());
  ASSERT_TRUE(w.couch().get_doc(w.enrollment_db(), w.new_user())->contains("template_b64"));
  // Both re-enrolled on another reader with another finger.
  for (const auto& user : {w.new_user(), w.enrolled_user(0)})
    upsert(w.couch(), w.template_db(), template_doc(user, template_of(World::second_finger(user)), true));

  const Answer synced = w.ask(req::SyncFromStorage{});
  ASSERT_TRUE(synced) << show(synced);
  // carol's cached template differs: planned with the sync (beside dave's
  // pending template). alice's slot is read once the reader is idle; bob's
  // is found unchanged.
  EXPECT_EQ(std::get<reply::SyncComplete>(*synced).total, 2u);
  EXPECT_TRUE(holds(w.new_user(), World::second_finger(w.new_user()))) << describe(w.reader());
  EXPECT_TRUE(w.run_until([&] { return holds(w.enrolled_user(0), World::second_finger(w.enrolled_user(0))); }))
      << describe(w.reader());
  EXPECT_EQ(slot_of(w.new_user()), carol);
  EXPECT_EQ(slot_of(w.enrolled_user(0)), 0);
  // Every record now caches what its slot holds ...
  ASSERT_TRUE(w.run_until([&] {
    for (const auto& user : {w.enrolled_user(0), w.enrolled_user(1), w.new_user(), w.shared_only_user()}) {
      const auto doc = w.couch().get_doc(w.enrollment_db(), user);
      const auto held = w.sim().slot(slot_of(user));
      if (!doc || !doc->contains("template_b64") || !held ||
          (*doc)["template_b64"].get<std::string>() != support::base64_encode(*held))
        return false;
    }
    return true;
  })) << describe(w.records());
  // ... so the next full sync asks the reader nothing and uploads nothing.
  const auto reads = w.sim().count(DeviceCommand::GetTemplate);
  const auto uploads = w.sim().count(DeviceCommand::SetTemplate);
  const Answer again = w.ask(req::SyncFromStorage{});
  ASSERT_TRUE(again) << show(again);
  EXPECT_EQ(std::get<reply::SyncComplete>(again.value()).total, 0u);
  w.run_until([] { return false; }, 300ms);
  EXPECT_EQ(w.sim().count(DeviceCommand::GetTemplate), reads);
  EXPECT_EQ(w.sim().count(DeviceCommand::SetTemplate), uploads);
}

TEST_F(FleetSync, AFailedUploadStaysOwedAndTheNextSyncOfAnyoneUploadsItFirst) {
  follow_display(w.sim(), w.new_user());
  ASSERT_TRUE(w.ask(req::EnrollUser{w.new_user()}));
  const SlotPosition carol = slot_of(w.new_user());
  upsert(w.couch(), w.template_db(), template_doc(w.new_user(), template_of(World::second_finger(w.new_user())), true));
  w.sim().nack_next(DeviceCommand::SetTemplate, {protocol::NackCode::Kind::DevErr, 0});

  const Answer failed = w.ask(req::SyncFromStorage{std::vector<UserId>{w.new_user()}});
  ASSERT_TRUE(failed) << show(failed);
  EXPECT_EQ(std::get<reply::SyncComplete>(*failed).failed, std::vector<SlotPosition>{carol});
  EXPECT_TRUE(holds(w.new_user(), w.new_user())) << describe(w.reader());

  // A change about somebody else: the owed slot goes first.
  const Answer next = w.ask(req::SyncFromStorage{std::vector<UserId>{w.enrolled_user(1)}});
  ASSERT_TRUE(next) << show(next);
  EXPECT_EQ(std::get<reply::SyncComplete>(*next).total, 1u);
  EXPECT_TRUE(std::get<reply::SyncComplete>(*next).failed.empty());
  EXPECT_TRUE(holds(w.new_user(), World::second_finger(w.new_user()))) << describe(w.reader());
  EXPECT_TRUE(logs.contains("sync: uploading an owed slot again"));
  // Paid once: nothing is owed any more.
  const Answer last = w.ask(req::SyncFromStorage{std::vector<UserId>{w.enrolled_user(1)}});
  ASSERT_TRUE(last) << show(last);
  EXPECT_EQ(std::get<reply::SyncComplete>(*last).total, 0u);
}

}  // namespace
}  // namespace whorlnode::testing::world
