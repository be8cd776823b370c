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
  // New people of the fleet, each with a shared template of `finger` (or of
  // their own finger) and no slot on this reader yet.
  std::vector<UserId> newcomers(int count, std::optional<std::string> finger = std::nullopt) {
    std::vector<UserId> users;
    for (int i = 1; i <= count; ++i) {
      const std::string user = "fill" + std::to_string(i);
      w.couch().put_doc(w.user_db(), user_doc(user, {.name = user, .enabled = true}));
      w.couch().put_doc(w.template_db(), template_doc(user, Simulator::template_for(finger.value_or(user))));
      users.push_back(user);
    }
    return users;
  }
  // The slot holding `user`'s own template, if any.
  std::optional<SlotPosition> slot_of(const std::string& user) {
    for (SlotPosition s = 0; s < 16; ++s)
      if (w.sim().slot(s) == Simulator::template_for(user)) return s;
    return std::nullopt;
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

// While a reader fills, each new user's record is written beside the next
// upload. Every record still ends up claiming a slot that holds its template,
// the last one included, and one that cannot be written gives its slot back.
TEST_F(Convergence, NewUsersRecordsFollowTheirUploadsAndAFailedOneGivesItsSlotBack) {
  const auto users = newcomers(4);
  w.proxy().fail_next_matching(w.enrollment_put("fill2"), CouchFault::ServerError);

  const Answer first = w.ask(req::SyncFromStorage{users});

  const auto* left = sync_reply(first);
  ASSERT_NE(left, nullptr) << show(first);
  EXPECT_EQ(left->unfinished, std::vector<UserId>{"fill2"}) << show(first);
  const auto records = w.records();
  for (const auto& user : {"fill1", "fill3", "fill4"}) {
    ASSERT_TRUE(records.contains(user)) << user << ": " << describe(records);
    EXPECT_EQ(slot_of(user), records.at(user)) << user;
  }
  EXPECT_FALSE(records.contains("fill2")) << describe(records);
  EXPECT_EQ(slot_of("fill2"), std::nullopt) << "an unrecorded slot kept its template";

  const Answer again = w.ask(req::SyncFromStorage{std::vector<UserId>{"fill2"}});
  ASSERT_NE(sync_reply(again), nullptr) << show(again);
  EXPECT_TRUE(sync_reply(again)->complete()) << show(again);
  ASSERT_TRUE(w.records().contains("fill2")) << describe(w.records());
  EXPECT_EQ(slot_of("fill2"), w.records().at("fill2"));
}

// A touch right after a new user's template went in: the identify needs the
// record that claims the slot, written or not beside the next upload.
TEST_F(Convergence, ATouchWhileTheReaderFillsFindsTheUserLoadedJustBefore) {
  // Everyone shares one finger: only the first one loaded can match.
  const auto users = newcomers(3, "the same finger");
  std::atomic<bool> pressed = false;
  w.sim().on_command([&](DeviceCommand command, std::uint32_t) {
    if (command == DeviceCommand::SetTemplate && !pressed.exchange(true)) w.sim().press("the same finger");
  });

  const auto answers = w.ask_all({req::SyncFromStorage{users}, req::IdentifyOnce{}});

  ASSERT_NE(sync_reply(answers[0]), nullptr) << show(answers[0]);
  ASSERT_TRUE(answers[1]) << show(answers[1]);
  const auto* found = std::get_if<reply::Identified>(&*answers[1]);
  ASSERT_NE(found, nullptr) << show(answers[1]);
  const auto records = w.records();
  ASSERT_TRUE(records.contains(found->user_id)) << describe(records);
  EXPECT_EQ(records.at(found->user_id), found->position);
}

// A reader that never kept a feed position starts its feed at the store's
// position of now: a template changed before then, for a user whose record
// caches none, is found at start or never.
TEST_F(Convergence, AReaderWithoutAFeedPositionComparesItsUncachedSlotsAtStart) {
  const std::string alice = w.enrolled_user(0);
  w.couch().put_doc(w.template_db(), [&] {
    auto doc = *w.couch().get_doc(w.template_db(), alice);
    doc["template"] = template_doc(alice, template_of(World::second_finger(alice)))["template"];
    return doc;
  }());

  w.restart(true, true);
  w.settle();
  ASSERT_TRUE(w.run_until([&] { return w.sim().slot(0) == template_of(World::second_finger(alice)); }, 5s))
      << describe(w.reader());
  EXPECT_EQ(w.records().at(alice), 0);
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
