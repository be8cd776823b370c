/*
 * Runs the dispatcher's planning step and its reconcile against a simulated reader and fake
 * stores, and checks which template would go into which slot. A test first fills the reader, the
 * storage and, where it needs them, the template store and the resolver, then calls plan() or
 * reconcile(). Both can also delete users or templates while they work, so the tests look beyond
 * the returned entries at the records left, the commands the reader received and the fields of the
 * log lines. A template store has to be assigned before enrolled() is called, because that helper
 * fills it only if it exists.
 */
#include <algorithm>

#include "flow_fixture.hpp"

namespace whorlnode::testing {
namespace {

class PlanningTest : public FlowTest {
 protected:
  // The result holds either the uploads still to be made, as pairs of slot and template, or an
  // error. Prunes have already been carried out on reader and storage by the time it returns.
  dispatcher::Plan plan() { return run(dispatcher::plan_from_storage(state())); }
  dispatcher::Plan reconcile() { return run(dispatcher::reconcile(state())); }

  // A user enrolled on the reader and in storage only.
  void on_reader(UserId user, SlotPosition slot) {
    sim.set_slot(slot, tpl(user));
    // The record carries no cached copy of the template, so planning can get this user's template
    // from the template store alone.
    storage->put(record(user, slot));
  }
  // ... and in the template store too, when there is one.
  void enrolled(UserId user, SlotPosition slot) {
    // With no template store assigned yet this does the same as on_reader() and reports nothing,
    // so a test that assigns the store afterwards would have its users pruned as templateless.
    on_reader(user, slot);
    if (templates) templates->set(user, tpl(user));
  }

  // Keeps order and duplicates, so a slot that was queued twice shows up as two elements in a
  // comparison.
  static std::vector<SlotPosition> slots_of(const std::vector<SyncEntry>& entries) {
    std::vector<SlotPosition> out;
    for (const auto& e : entries) out.push_back(e.position);
    return out;
  }
  // Reads the last matching log line. If the message was not logged the result is nullopt, which
  // differs from any expected text, so a missing line fails the comparison instead of crashing on
  // back().
  std::optional<std::string> field(std::string_view message, std::string_view name) const {
    auto found = logs.find(message);
    if (found.empty()) return std::nullopt;
    return found.back().field(name);
  }
};

TEST_F(PlanningTest, WithoutTemplateStoreCachedCopiesArePlanned) {
  storage->put(record("alice", 0, tpl("alice")));
  // Bob has no cached copy and there is no template store to ask, so his row is counted as skipped
  // and slot 1 is missing from the plan.
  storage->put(record("bob", 1));
  storage->put(record("carol", 2, tpl("carol")));

  auto planned = plan();

  ASSERT_TRUE(planned);
  EXPECT_EQ(*planned, (std::vector<SyncEntry>{{0, tpl("alice")}, {2, tpl("carol")}}));
  EXPECT_EQ(field("sync_from_storage: some rows had no template; skipping", "skipped"), "1");
}

TEST_F(PlanningTest, StoreWithoutDocumentsPrunesNobody) {
  templates = std::make_shared<FakeTemplateStore>();
  // Both users lack a template in the store, which would normally get them pruned. A store with no
  // documents at all is taken as a sign of a wrong or lagging database, so the prune is left out
  // and the log reports the 2 enrolled users it spared.
  on_reader("alice", 0);
  on_reader("bob", 1);

  auto planned = plan();

  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->empty());
  EXPECT_EQ(field("sync: template store has no documents — skipping template-based prunes (misconfigured "
                  "WHORLNODE_TEMPLATES_DB? replication not caught up?)",
                  "enrolled"),
            "2");
  EXPECT_EQ(storage->size(), 2u);
  EXPECT_EQ(sim.count(DeviceCommand::DeleteId), 0u);
}

TEST_F(PlanningTest, StoreWithOnlyUnusableDocumentsStillPrunes) {
  templates = std::make_shared<FakeTemplateStore>();
  // One document that cannot be used is enough to make the store count as filled. Alice then
  // really has no template there, and she is removed from reader and storage.
  templates->set_unusable_documents(1);
  on_reader("alice", 0);

  ASSERT_TRUE(plan());

  EXPECT_EQ(storage->size(), 0u);
  EXPECT_EQ(sim.slot(0), std::nullopt);
  EXPECT_FALSE(logs.contains("sync: template store has no documents — skipping template-based prunes (misconfigured "
                             "WHORLNODE_TEMPLATES_DB? replication not caught up?)"));
}

TEST_F(PlanningTest, DisabledAndTemplatelessUsersAreRemovedFromReaderAndStorage) {
  templates = std::make_shared<FakeTemplateStore>();
  resolver = std::make_shared<FakeResolver>();
  enrolled("alice", 0);
  enrolled("bob", 1);
  enrolled("carol", 2);
  resolver->add_user("alice");
  resolver->add_user("bob", false);
  resolver->add_user("carol");
  // Carol stays enabled and loses only her template, while bob keeps his template and is disabled,
  // so each of the two reasons for removal is tested on its own. Alice's document keeps the store
  // from being empty, which would switch the template prune off.
  templates->remove("carol");

  auto planned = plan();

  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->empty());
  auto disabled = logs.find("sync: user disabled — removing from device");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].field("user_id"), "bob");
  EXPECT_EQ(disabled[0].field("position"), "1");
  // Slot 1 is bob's and slot 2 is carol's; the removals follow slot order.
  EXPECT_EQ(parameters_of(DeviceCommand::DeleteId), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(storage->records(), (std::vector<storage::Enrollment>{record("alice", 0)}));
}

TEST_F(PlanningTest, FailedChecksKeepTheUser) {
  templates = std::make_shared<FakeTemplateStore>();
  resolver = std::make_shared<FakeResolver>();
  enrolled("alice", 0);
  enrolled("bob", 1);
  resolver->add_user("alice", false);
  resolver->add_user("bob");
  templates->remove("alice");
  templates->remove("bob");
  // Keeps the store from being empty. Without this document the template prune would be skipped
  // for everyone, and the test would pass without the failed lookups having mattered.
  templates->set("someone-else", tpl("someone-else"));
  resolver->fail_next(1, "is_enabled");  // alice: disabled and without template, but unknown
  templates->fail_next(1, "get");        // bob: enabled, template unknown

  auto planned = plan();

  ASSERT_TRUE(planned);
  // An unknown enabled status ends the check for alice, so her missing template is not held
  // against her. For bob a failed read is kept apart from a template that is known to be absent.
  EXPECT_EQ(field("sync: could not check enabled status, keeping user", "user_id"), "alice");
  EXPECT_EQ(field("sync: store error during prune check — keeping user", "user_id"), "bob");
  EXPECT_EQ(storage->size(), 2u);
  EXPECT_EQ(sim.count(DeviceCommand::DeleteId), 0u);
}

// A template nobody here is enrolled for is pending, whether the reader is
// empty or not: the reconcile at start-up loads it as any sync does.
class UnmappedTemplates : public PlanningTest, public ::testing::WithParamInterface<bool> {};

// With an empty reader newbie gets slot 0 and the store holds 1 template. With alice at slot 0 the
// next free slot is 1 and the total is 2, since her template is counted too.
TEST_P(UnmappedTemplates, AreLoadedIntoAFreeSlot) {
  const bool reader_has_enrollments = GetParam();
  templates = std::make_shared<FakeTemplateStore>();
  if (reader_has_enrollments) enrolled("alice", 0);
  templates->set("newbie", tpl("newbie"));

  auto planned = reconcile();

  ASSERT_TRUE(planned);
  const SlotPosition free_slot = reader_has_enrollments ? 1 : 0;
  EXPECT_EQ(*planned, (std::vector<SyncEntry>{{free_slot, tpl("newbie")}}));
  // The slot is kept for newbie; the record follows the upload.
  EXPECT_EQ(storage->at(free_slot), std::nullopt);
  // The upload needs this map to know whose record to write, because the planned entry itself
  // holds just the slot and the template.
  EXPECT_EQ(state().planned_loads, (std::map<SlotPosition, UserId>{{free_slot, "newbie"}}));
  EXPECT_EQ(field("sync: reconciliation complete", "synced"), "1");
  EXPECT_EQ(field("sync: reconciliation complete", "skipped_unmapped"), "0");
  EXPECT_EQ(field("sync: reconciliation complete", "total_templates"), reader_has_enrollments ? "2" : "1");
}

INSTANTIATE_TEST_SUITE_P(Readers, UnmappedTemplates, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "enrolled_reader" : "empty_reader"; });

TEST_F(PlanningTest, DisabledOrUncheckableUnmappedUsersAreSkipped) {
  templates = std::make_shared<FakeTemplateStore>();
  resolver = std::make_shared<FakeResolver>();
  resolver->add_user("unsure");
  resolver->add_user("off", false);
  resolver->add_user("on");
  templates->set("unsure", tpl("unsure"));
  templates->set("off", tpl("off"));
  templates->set("on", tpl("on"));
  // The first status check is the one for unsure, so that user's status is unknown, while off and
  // on get real answers.
  resolver->fail_next(1, "is_enabled");

  auto planned = plan();

  ASSERT_TRUE(planned);
  // Skipped users use up no slot: on is the third user looked at and still gets slot 0. The unsure
  // user is not counted under skipped_disabled, which stays at 1 for off.
  EXPECT_EQ(*planned, (std::vector<SyncEntry>{{0, tpl("on")}}));
  EXPECT_EQ(field("sync: could not check enabled status, skipping", "user_id"), "unsure");
  EXPECT_EQ(field("sync: reconciliation complete", "skipped_disabled"), "1");
  EXPECT_EQ(field("sync: reconciliation complete", "synced"), "1");
}

TEST_F(PlanningTest, CapacityExhaustionStopsLoadingAndKeepsThePlan) {
  templates = std::make_shared<FakeTemplateStore>();
  // Fills slots 0 to kSlotCount - 2 and leaves exactly the last one free. The users have templates
  // in the store, so none of them is pruned and no further slot opens up.
  for (SlotPosition s = 0; s < kSlotCount - 1; ++s) {
    const UserId user = "u" + std::to_string(s);
    storage->put(record(user, s));
    templates->set(user, Bytes(kTemplateLen, static_cast<std::uint8_t>(s)));
  }
  templates->set("late1", tpl("late1"));
  templates->set("late2", tpl("late2"));

  auto planned = plan();

  ASSERT_TRUE(planned);
  // The first late template takes the last slot and the second finds none. Running out of slots
  // ends the loading but is not an error, so the entry planned before it is still returned.
  EXPECT_EQ(*planned, (std::vector<SyncEntry>{{kSlotCount - 1, tpl("late1")}}));
  EXPECT_TRUE(logs.contains("sync: device capacity exhausted, stopping"));
  EXPECT_EQ(field("sync: reconciliation complete", "synced"), "1");
}

TEST_F(PlanningTest, PlanningErrorsAreReturned) {
  templates = std::make_shared<FakeTemplateStore>();
  templates->fail_next(1, "list");
  auto listed = plan();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "template store: template store backend error: injected template store fault");

  // The injected list fault was used up by the first run, so this second run can fail on the
  // storage alone. The prefix of the message tells which of the two backends failed.
  storage->fail_next(1, "list_all");
  auto enrolled_list = plan();
  ASSERT_FALSE(enrolled_list);
  EXPECT_EQ(enrolled_list.error().message(), "storage: backend error: injected storage fault");
}

// ---- reconcile ------------------------------------------------------------------------

TEST_F(PlanningTest, ReconcileRemovesOrphansAndRestoresEmptySlots) {
  templates = std::make_shared<FakeTemplateStore>();
  enrolled("alice", 0);
  enrolled("bob", 4);
  sim.set_slot(4, std::nullopt);  // bob's slot lost its template
  sim.set_slot(9, tpl("stray"));  // nobody is enrolled at 9

  auto planned = reconcile();

  ASSERT_TRUE(planned);
  // Slot 9 is cleared and not planned, while bob's slot 4 is planned from the store, so one run
  // shows both directions of the audit.
  EXPECT_EQ(*planned, (std::vector<SyncEntry>{{4, tpl("bob")}}));
  EXPECT_EQ(field("reconcile: removing orphan chip template", "position"), "9");
  EXPECT_EQ(sim.slot(9), std::nullopt);
  EXPECT_EQ(field("reconcile: restoring template to chip", "user_id"), "bob");
  EXPECT_EQ(field("reconcile: chip audit complete", "orphans_removed"), "1");
  EXPECT_EQ(field("reconcile: chip audit complete", "restored"), "1");
  EXPECT_EQ(field("reconcile: chip audit complete", "queued"), "1");
  // The reader holds two templates (0 and 9): the audit stops at slot 9.
  EXPECT_EQ(parameters_of(DeviceCommand::CheckEnrolled).back(), 9u);
  // One command for each of the slots 0 to 9. The early stop matters for the start-up time, as a
  // full pass would ask for all kSlotCount slots.
  EXPECT_EQ(sim.count(DeviceCommand::CheckEnrolled), 10u);
}

TEST_F(PlanningTest, ReconcileFallsBackToTheCachedCopy) {
  templates = std::make_shared<FakeTemplateStore>();
  resolver = std::make_shared<FakeResolver>();
  resolver->add_user("alice");
  resolver->add_user("bob");
  enrolled("alice", 0);
  storage->put(record("bob", 4, tpl("bob")));
  // Differs from the cached bytes on purpose, so the planned entry shows which of the two copies
  // was used.
  templates->set("bob", tpl("bob-store"));
  // Both users are kept by the planning step without asking the store, so the
  // first store read is bob's restore, and it fails.
  resolver->fail_next(2, "is_enabled");
  templates->fail_next(1, "get");

  auto planned = reconcile();

  ASSERT_TRUE(planned);
  EXPECT_EQ(*planned, (std::vector<SyncEntry>{{4, tpl("bob")}}));
  EXPECT_EQ(field("reconcile: template fetch failed — falling back to cached copy", "user_id"), "bob");
}

TEST_F(PlanningTest, ReconcileCannotRestoreWithoutAnyTemplate) {
  enrolled("alice", 0);
  // Bob has neither a cached copy nor a store to read from, and slot 4 is empty on the reader. The
  // loss is logged and the run still succeeds with nothing to upload.
  storage->put(record("bob", 4));

  auto planned = reconcile();

  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->empty());
  EXPECT_EQ(field("reconcile: mapping has no template anywhere — cannot restore", "position"), "4");
}

TEST_F(PlanningTest, ReconcilePlansEachSlotOnce) {
  // Without a template store the cached copies are planned by the planning
  // step already; with one, unmapped templates get new slots that are empty
  // on the reader. Neither may be queued a second time by the restores.
  storage->put(record("bob", 4, tpl("bob")));
  auto without_store = reconcile();
  ASSERT_TRUE(without_store);
  EXPECT_EQ(slots_of(*without_store), (std::vector<SlotPosition>{4}));
}

TEST_F(PlanningTest, ReconcileLoadsUnmappedTemplatesOnce) {
  templates = std::make_shared<FakeTemplateStore>();
  enrolled("alice", 0);
  templates->set("newbie", tpl("newbie"));

  auto planned = reconcile();

  ASSERT_TRUE(planned);
  EXPECT_EQ(*planned, (std::vector<SyncEntry>{{1, tpl("newbie")}}));
  // The new slot 1 is empty on the reader, just like a slot that lost its template, yet it must
  // not count as restored. It is already in the plan, so queued is 1 and restored is 0.
  EXPECT_EQ(field("reconcile: chip audit complete", "restored"), "0");
  EXPECT_EQ(field("reconcile: chip audit complete", "queued"), "1");
}

TEST_F(PlanningTest, ReconcileOnAnEmptyReaderAuditsNothing) {
  auto planned = reconcile();
  ASSERT_TRUE(planned);
  // The count of 0 already tells that no slot can hold an orphan, so the audit sends no further
  // command.
  EXPECT_EQ(sim.count(DeviceCommand::EnrollCount), 1u);
  EXPECT_EQ(sim.count(DeviceCommand::CheckEnrolled), 0u);
}

TEST_F(PlanningTest, ReconcileAuditErrorIsADriverError) {
  enrolled("alice", 0);
  // This NACK says that the reader had an error, not that the slot is empty. Taking it for an
  // empty slot would queue a needless restore, so the whole reconcile fails instead.
  sim.nack_next(DeviceCommand::CheckEnrolled, nack(NackCode::Kind::DevErr));

  auto planned = reconcile();

  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(), "driver: device NACK for CheckEnrolled: DevErr");
}

}  // namespace
}  // namespace whorlnode::testing
