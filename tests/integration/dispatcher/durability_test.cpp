// What a reply promises holds, and a failure leaves what it found: one
// reader against PouchDB Server and the simulator, each case a fault that
// used to leave a person told one thing and the reader and CouchDB holding
// another.

#include <gtest/gtest.h>

#include "couch_world.hpp"
#include "support/log.hpp"

namespace whorlnode::testing::world {
namespace {

class Durability : public ::testing::Test {
 protected:
  log::Capture logs;
  World w{false};

  // The user is recorded at the slot, and the reader holds the finger there.
  void expect_enrolled(const std::string& user, SlotPosition slot, const std::string& finger) {
    const auto records = w.records();
    EXPECT_TRUE(records.contains(user) && records.at(user) == slot)
        << user << "@" << slot << " missing; records: " << describe(records);
    const auto held = w.sim().slot(slot);
    EXPECT_TRUE(held && *held == template_of(finger)) << "slot " << slot << " reader: " << describe(w.reader());
  }
  void expect_absent(const std::string& user) {
    EXPECT_FALSE(w.records().contains(user)) << describe(w.records());
    for (const auto& [slot, who] : w.reader()) EXPECT_NE(who, user) << "slot " << slot;
  }
  SlotPosition enrolled_at(const Answer& answer) {
    EXPECT_TRUE(answer && std::holds_alternative<reply::EnrolledAt>(*answer)) << show(answer);
    return answer ? std::get<reply::EnrolledAt>(*answer).position : SlotPosition{9999};
  }
};

TEST_F(Durability, AnEnrollmentStandsThroughLaterSyncsEvenWhenItsSharedCopyFailedOnce) {
  w.proxy().fail_next_matching(w.template_put(w.new_user()), CouchFault::ServerError);
  follow_display(w.sim(), w.new_user());
  const SlotPosition slot = enrolled_at(w.ask(req::EnrollUser{w.new_user()}));
  ASSERT_TRUE(w.ask(req::SyncFromStorage{}));
  expect_enrolled(w.new_user(), slot, w.new_user());
  ASSERT_TRUE(w.ask(req::Reconcile{}));
  expect_enrolled(w.new_user(), slot, w.new_user());
}

TEST_F(Durability, AnEnrollmentWhoseSharedCopyCannotBeMadeIsUndoneAndAnswered) {
  // A document save cannot read: every attempt at the copy fails.
  w.couch().put_doc(w.template_db(), json{{"_id", w.new_user()}, {"template", 5}});
  follow_display(w.sim(), w.new_user());
  const Answer answer = w.ask(req::EnrollUser{w.new_user()});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, dispatcher::DispatcherError::Kind::TemplateStore) << show(answer);
  expect_absent(w.new_user());
  follow_display(w.sim(), w.other_user());
  EXPECT_EQ(enrolled_at(w.ask(req::EnrollUser{w.other_user()})), 2);
}

TEST_F(Durability, ADeleteOnThisReaderLastsThroughSyncsAndRestartsUntilTheUserEnrollsAgain) {
  ASSERT_TRUE(w.ask(req::DeleteByUser{w.enrolled_user(1)}));
  ASSERT_TRUE(w.ask(req::DeleteByPosition{0}));
  // The record became a marker older readers' loads do not select.
  for (const auto& user : {w.enrolled_user(0), w.enrolled_user(1)}) {
    const auto marker = w.couch().get_doc(w.enrollment_db(), user);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->value("type", ""), "revoked");
    EXPECT_FALSE(marker->contains("n") || marker->contains("position")) << marker->dump();
  }
  // Another reader enrolls someone: every reader syncs.
  ASSERT_TRUE(w.ask(req::SyncFromStorage{}));
  expect_absent(w.enrolled_user(0));
  expect_absent(w.enrolled_user(1));
  w.restart();
  ASSERT_TRUE(w.ask(req::Reconcile{}));
  expect_absent(w.enrolled_user(1));

  // Enrolling here again replaces the marker.
  follow_display(w.sim(), w.enrolled_user(1));
  const SlotPosition slot = enrolled_at(w.ask(req::EnrollUser{w.enrolled_user(1)}));
  expect_enrolled(w.enrolled_user(1), slot, w.enrolled_user(1));
  EXPECT_EQ(w.couch().get_doc(w.enrollment_db(), w.enrolled_user(1))->value("type", ""), "enrollment");

  // Erasing everything is a reset: the markers go too, and a sync brings
  // the fleet's users back.
  ASSERT_TRUE(w.ask(req::DeleteAll{}));
  EXPECT_TRUE(w.couch().all_docs(w.enrollment_db()).empty());
  ASSERT_TRUE(w.ask(req::SyncFromStorage{}));
  EXPECT_TRUE(w.records().contains(w.enrolled_user(0))) << describe(w.records());
}

TEST_F(Durability, AFailedReenrollmentKeepsTheOldOne) {
  // Nobody touches the sensor.
  const Answer timed_out = w.ask(req::EnrollUser{w.enrolled_user(0)});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, dispatcher::DispatcherError::Kind::EnrollTimeout) << show(timed_out);
  expect_enrolled(w.enrolled_user(0), 0, w.enrolled_user(0));

  // A re-enrollment whose shared copy cannot be made: the old template
  // goes back into the slot.
  auto doc = *w.couch().get_doc(w.template_db(), w.enrolled_user(1));
  doc["template"] = 5;
  w.couch().put_doc(w.template_db(), doc);
  follow_display(w.sim(), World::second_finger(w.enrolled_user(1)));
  const Answer uncopied = w.ask(req::EnrollUser{w.enrolled_user(1)});
  ASSERT_FALSE(uncopied);
  EXPECT_EQ(uncopied.error().kind, dispatcher::DispatcherError::Kind::TemplateStore) << show(uncopied);
  expect_enrolled(w.enrolled_user(1), 1, w.enrolled_user(1));

  // And one that succeeds keeps the user's slot.
  follow_display(w.sim(), World::second_finger(w.enrolled_user(0)));
  EXPECT_EQ(enrolled_at(w.ask(req::EnrollUser{w.enrolled_user(0)})), 0);
  ASSERT_TRUE(w.ask(req::SyncFromStorage{}));
  expect_enrolled(w.enrolled_user(0), 0, World::second_finger(w.enrolled_user(0)));
  expect_enrolled(w.enrolled_user(1), 1, w.enrolled_user(1));
}

TEST_F(Durability, AFailedRecordWriteLeavesNoSlotBehindAndAStrangerSlotIsCleared) {
  w.proxy().fail_next_matching(w.enrollment_put(w.new_user()), CouchFault::ServerError);
  follow_display(w.sim(), w.new_user());
  const Answer failed = w.ask(req::EnrollUser{w.new_user()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, dispatcher::DispatcherError::Kind::Storage) << show(failed);
  EXPECT_FALSE(w.sim().slot(2)) << describe(w.reader());
  follow_display(w.sim(), w.other_user());
  EXPECT_EQ(enrolled_at(w.ask(req::EnrollUser{w.other_user()})), 2);

  // A template nobody recorded (a crash between the reader and the record).
  w.sim().set_slot(3, template_of("stranger"));
  follow_display(w.sim(), w.new_user());
  EXPECT_EQ(enrolled_at(w.ask(req::EnrollUser{w.new_user()})), 3);
  expect_enrolled(w.new_user(), 3, w.new_user());
}

TEST_F(Durability, QueuedUploadsNeverOverwriteASlotThatChangedHands) {
  // Both enrolled slots lost on the reader: a reconcile queues two restores;
  // before they upload, the first user re-enrolls and the second is deleted.
  w.sim().set_slot(0, std::nullopt);
  w.sim().set_slot(1, std::nullopt);
  follow_display(w.sim(), World::second_finger(w.enrolled_user(0)));
  auto answers = w.ask_all({req::Reconcile{}, req::EnrollUser{w.enrolled_user(0)}, req::DeleteByUser{w.enrolled_user(1)}});
  ASSERT_TRUE(answers[0]) << show(answers[0]);
  const auto* done = std::get_if<reply::SyncComplete>(&*answers[0]);
  ASSERT_NE(done, nullptr) << show(answers[0]);
  EXPECT_EQ(done->total, 3U);  // the two restores and the unmapped shared template
  EXPECT_EQ(done->failed, (std::vector<SlotPosition>{0, 1}));
  EXPECT_EQ(enrolled_at(answers[1]), 0);
  ASSERT_TRUE(answers[2]) << show(answers[2]);
  expect_enrolled(w.enrolled_user(0), 0, World::second_finger(w.enrolled_user(0)));
  expect_absent(w.enrolled_user(1));
  EXPECT_EQ(logs.find("sync: slot changed hands since the upload was planned; skipped").size(), 2U);
}

TEST_F(Durability, AnUnreadableTemplateDocumentKeepsItsUser) {
  auto doc = *w.couch().get_doc(w.template_db(), w.enrolled_user(1));
  doc["format"] = "raw-v2";
  w.couch().put_doc(w.template_db(), doc);
  ASSERT_TRUE(w.ask(req::SyncFromStorage{}));
  ASSERT_TRUE(w.ask(req::Reconcile{}));
  expect_enrolled(w.enrolled_user(1), 1, w.enrolled_user(1));
  auto warned = logs.find("skipping template with unknown format");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0].field("id"), w.enrolled_user(1));
}

TEST_F(Durability, AnEnrollmentWriteCommittedBeforeTheConnectionDroppedIsAdopted) {
  w.proxy().fail_next_matching(w.enrollment_put(w.new_user()), CouchFault::DroppedAfterCommit);
  follow_display(w.sim(), w.new_user());
  const SlotPosition slot = enrolled_at(w.ask(req::EnrollUser{w.new_user()}));
  expect_enrolled(w.new_user(), slot, w.new_user());
  // The cache follows CouchDB: the user can be deleted and enrolled again.
  ASSERT_TRUE(w.ask(req::DeleteByUser{w.new_user()}));
  follow_display(w.sim(), w.new_user());
  EXPECT_EQ(enrolled_at(w.ask(req::EnrollUser{w.new_user()})), slot);
}

}  // namespace
}  // namespace whorlnode::testing::world
