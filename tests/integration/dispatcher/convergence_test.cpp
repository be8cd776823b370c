// After a fault the reader still reaches what the shared databases say: each
// case is a fault that used to leave a reader different from the store (a
// disabled person still on it, a record claiming an empty slot) until the
// next full sync, or for good. One reader against PouchDB Server behind the
// fault proxy and the simulator.

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "couch_world.hpp"
#include "support/log.hpp"

namespace whorlnode::testing::world {
namespace {

class Convergence : public ::testing::Test {
 protected:
  log::Capture logs;
  World w{false};

  void set_enabled(const std::string& db, const std::string& user, bool enabled) {
    auto doc = w.couch().get_doc(db, user);
    ASSERT_TRUE(doc) << user;
    (*doc)["enabled"] = enabled;
    w.couch().put_doc(db, *doc);
  }
  bool on_reader(const std::string& user) {
    const auto held = w.reader();
    return std::any_of(held.begin(), held.end(), [&](const auto& slot) { return slot.second == user; });
  }
  // Every request whose line starts with `prefix` has its connection dropped
  // while `away` holds.
  void drop_while(std::string prefix, std::shared_ptr<std::atomic<bool>> away) {
    w.proxy().set_hook([prefix = std::move(prefix), away](const PeerRequest& request) {
      HookedRequest decision;
      decision.forward = !(*away && request.line().starts_with(prefix));
      return decision;
    });
  }
  static const reply::SyncComplete* sync_reply(const Answer& answer) {
    return answer ? std::get_if<reply::SyncComplete>(&*answer) : nullptr;
  }
};

TEST_F(Convergence, ASyncWhoseReadsFailNamesTheUsersItLeftAndTheNextTryFinishesThem) {
  const std::string bob = w.enrolled_user(1);
  set_enabled(w.user_db(), bob, false);
  auto away = std::make_shared<std::atomic<bool>>(true);
  drop_while("POST /" + w.user_db(), away);

  const Answer partial = w.ask(req::SyncFromStorage{std::vector<UserId>{bob}});

  const auto* left = sync_reply(partial);
  ASSERT_NE(left, nullptr) << show(partial);
  EXPECT_EQ(left->unfinished, std::vector<UserId>{bob}) << show(partial);
  EXPECT_TRUE(on_reader(bob));
  *away = false;
  const Answer done = w.ask(req::SyncFromStorage{std::vector<UserId>{bob}});
  ASSERT_NE(sync_reply(done), nullptr) << show(done);
  EXPECT_TRUE(sync_reply(done)->complete()) << show(done);
  EXPECT_FALSE(on_reader(bob)) << describe(w.reader());
  EXPECT_FALSE(w.records().contains(bob));
}

TEST_F(Convergence, AStartUpReconcileThatFailsIsTriedAgainUntilItRuns) {
  const std::string bob = w.enrolled_user(1);
  set_enabled(w.user_db(), bob, false);  // while the reader was off
  auto away = std::make_shared<std::atomic<bool>>(true);
  drop_while("GET /" + w.template_db() + "/_all_docs", away);
  w.restart(/*reconcile_on_startup=*/true);
  ASSERT_FALSE(logs.find("startup reconcile skipped").empty());
  EXPECT_TRUE(on_reader(bob));

  *away = false;
  EXPECT_TRUE(w.run_until([&] { return !on_reader(bob) && !w.records().contains(bob); }, 5s))
      << describe(w.reader()) << " / " << describe(w.records());
  EXPECT_FALSE(logs.find("startup reconcile: trying again").empty());
}

TEST_F(Convergence, ANewUsersRecordIsWrittenOnlyOnceTheUploadHasSucceeded) {
  const std::string dave = w.shared_only_user();
  w.sim().nack_next(DeviceCommand::SetTemplate, {protocol::NackCode::Kind::DevErr, 0});

  const Answer failed = w.ask(req::SyncFromStorage{std::vector<UserId>{dave}});

  const auto* left = sync_reply(failed);
  ASSERT_NE(left, nullptr) << show(failed);
  EXPECT_EQ(left->failed, std::vector<SlotPosition>{2});
  EXPECT_EQ(left->unfinished, std::vector<UserId>{dave});
  EXPECT_FALSE(w.records().contains(dave)) << describe(w.records());
  // The next try loads the template and only then records it.
  const Answer done = w.ask(req::SyncFromStorage{std::vector<UserId>{dave}});
  ASSERT_NE(sync_reply(done), nullptr) << show(done);
  EXPECT_TRUE(sync_reply(done)->complete()) << show(done);
  EXPECT_EQ(w.records().count(dave), 1u);
  EXPECT_EQ(w.sim().slot(2), template_of(dave));
}

TEST_F(Convergence, ADeleteWhoseRecordCannotChangeGivesTheSlotItsTemplateBack) {
  const std::string bob = w.enrolled_user(1);
  auto away = std::make_shared<std::atomic<bool>>(true);
  drop_while(w.enrollment_put(bob), away);

  const Answer refused = w.ask(req::DeleteByUser{bob});

  ASSERT_FALSE(refused);
  EXPECT_EQ(w.records().at(bob), 1);
  EXPECT_EQ(w.sim().slot(1), template_of(bob)) << "the record claims a slot the reader emptied";
  *away = false;
  ASSERT_TRUE(w.ask(req::DeleteByUser{bob}));
  EXPECT_FALSE(w.sim().slot(1).has_value());
  EXPECT_FALSE(w.records().contains(bob));
}

TEST_F(Convergence, AFailedEnrollmentOfAUserDeletedHereLeavesHimDeletedHere) {
  const std::string bob = w.enrolled_user(1);
  ASSERT_TRUE(w.ask(req::DeleteByUser{bob}));
  auto away = std::make_shared<std::atomic<bool>>(true);
  drop_while(w.template_put(bob), away);
  follow_display(w.sim(), bob + "-new-finger");

  const Answer failed = w.ask(req::EnrollUser{bob});

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, dispatcher::DispatcherError::Kind::TemplateStore) << show(failed);
  const auto marker = w.couch().get_doc(w.enrollment_db(), bob);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->value("type", ""), "revoked") << marker->dump();
  *away = false;
  ASSERT_TRUE(w.ask(req::SyncFromStorage{}));
  EXPECT_FALSE(on_reader(bob)) << describe(w.reader());
  EXPECT_FALSE(w.records().contains(bob));
}

TEST_F(Convergence, DeleteAllDropsTheRunningSyncsUploadsAndAnswersIt) {
  std::vector<SyncEntry> entries;
  for (SlotPosition slot = 10; slot < 30; ++slot) entries.push_back({slot, template_of("x" + std::to_string(slot))});

  const auto answers = w.ask_all({req::SyncTemplates{std::move(entries)}, req::DeleteAll{}});

  ASSERT_TRUE(answers[1]) << show(answers[1]);
  const auto* sync = sync_reply(answers[0]);
  ASSERT_NE(sync, nullptr) << show(answers[0]);
  EXPECT_EQ(sync->failed.size(), 20u) << show(answers[0]);
  // The reset reader then takes the fleet's state again, and nothing else.
  ASSERT_TRUE(w.run_until([&] { return w.records().size() == 3; }, 5s)) << describe(w.records());
  w.run_until([] { return false; }, 300ms);
  for (SlotPosition slot = 10; slot < 30; ++slot) EXPECT_FALSE(w.sim().slot(slot).has_value()) << slot;
  std::map<SlotPosition, std::string> expected;
  for (const auto& [user, slot] : w.records()) expected[slot] = user;
  EXPECT_EQ(describe(w.reader()), describe(expected));
}

// A door's reader is always waiting for a touch; what a sync owes goes in
// the pauses between two looks at the sensor.
TEST_F(Convergence, UploadsGoOnWhileAnIdentifyWaitsForAFinger) {
  std::vector<SyncEntry> entries;
  for (SlotPosition slot = 10; slot < 20; ++slot) entries.push_back({slot, template_of("y" + std::to_string(slot))});

  const auto answers = w.ask_all({req::SyncTemplates{std::move(entries)}, req::IdentifyOnce{}});

  ASSERT_NE(sync_reply(answers[0]), nullptr) << show(answers[0]);
  EXPECT_TRUE(sync_reply(answers[0])->complete()) << show(answers[0]);
  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error().kind, dispatcher::DispatcherError::Kind::CaptureTimeout);
  // Every upload happened while the identify still looked for a finger.
  const auto log = w.sim().command_log();
  std::size_t last_upload = 0, last_look = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].command == DeviceCommand::SetTemplate) last_upload = i;
    if (log[i].command == DeviceCommand::IsPressFinger) last_look = i;
  }
  EXPECT_EQ(w.sim().count(DeviceCommand::SetTemplate), 10u);
  EXPECT_LT(last_upload, last_look);
}

}  // namespace
}  // namespace whorlnode::testing::world
