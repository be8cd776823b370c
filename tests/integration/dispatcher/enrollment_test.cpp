/*
 * Runs the two enrollment handlers against a simulated reader and in-memory stores, and checks
 * what each flow leaves behind. A test first scripts the reader with slots, refusals or a pressed
 * finger and fills the stores, since the handler call returns only with the finished answer. It
 * then compares the answer text with the events, the commands the reader received, its slots and
 * light, the storage records and the log. Success, retries, refusals, duplicates, a departing
 * caller and a competing writer are each set up this way.
 */
#include <algorithm>

#include "flow_fixture.hpp"

namespace whorlnode::testing {
namespace {

namespace req = dispatcher::req;

// The tests assign templates, resolver and timing before their first call to state(); what they
// replace later, such as the storage or the reply channel, goes through state() itself. Keep that
// order in new tests.
class EnrollmentTest : public FlowTest {
 protected:
  Answer enroll_user(UserId user) {
    req::EnrollUser request{std::move(user)};
    return run(dispatcher::handle_enroll_user(state(), std::move(request)));
  }
  Answer enroll_badge(std::string badge, std::string contract) {
    req::EnrollByBadge request{std::move(badge), std::move(contract)};
    return run(dispatcher::handle_enroll_by_badge(state(), std::move(request)));
  }
  // Matches the whole debug text, so the step number counts: a wait in step 1 is not included when
  // asking for "EnrollWaiting { step: 2 }". The local vector gives begin and end the same
  // container.
  std::size_t count_events(std::string_view name) {
    auto names = event_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
};

TEST_F(EnrollmentTest, ThreeStepsRecordTheSlotAndCopyTheTemplate) {
  templates = std::make_shared<FakeTemplateStore>();
  cooperative_finger("alice");

  EXPECT_EQ(outcome(enroll_user("alice")), "ok: EnrolledAt(0)");

  EXPECT_EQ(event_names(), (std::vector<std::string>{
                               "EnrollWaiting { step: 1 }", "EnrollStepComplete { step: 1 }",
                               "EnrollWaiting { step: 2 }", "EnrollStepComplete { step: 2 }",
                               "EnrollWaiting { step: 3 }", "EnrollStepComplete { step: 3 }"}));
  EXPECT_EQ(sim.slot(0), tpl("alice"));
  // The record caches the template the reader made.
  EXPECT_EQ(storage->at(0), record("alice", 0, tpl("alice")));
  EXPECT_EQ(templates->template_of("alice"), tpl("alice"));
  auto saved = logs.find("template saved to shared store");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].field("len"), "498");
  // One capture per step, so three in a run without retries.
  EXPECT_EQ(parameters_of(DeviceCommand::Capture), (std::vector<std::uint32_t>{1, 1, 1}));
  // The light goes on once and off once for the whole flow, not once per step.
  EXPECT_EQ(parameters_of(DeviceCommand::CmosLed), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_FALSE(sim.led_on());
  // Step 3 is not followed by a wait for the finger to be lifted.
  const auto log = sim.command_log();
  // Searches a copy of the command log for the third enroll step; the count below covers only what
  // the reader was sent from there on.
  auto after_enroll3 = std::find_if(log.begin(), log.end(), [](const auto& c) { return c.command == DeviceCommand::Enroll3; });
  // Without this stop a missing Enroll3 would leave an empty range, and the count of zero below
  // would pass without proving anything.
  ASSERT_NE(after_enroll3, log.end());
  EXPECT_EQ(std::count_if(after_enroll3, log.end(), [](const auto& c) { return c.command == DeviceCommand::IsPressFinger; }),
            0);
}

// A re-enrollment erases the user's slot on the reader (the same finger
// would be refused as a duplicate otherwise) and captures into it again; the
// record names that slot throughout, so a failure can put the old one back.
TEST_F(EnrollmentTest, ReEnrollmentCapturesIntoTheUsersOwnSlot) {
  storage->put(record("alice", 7));
  // The old template differs from the one the finger will produce, so the later slot check can
  // tell a fresh capture from a slot that was left alone.
  sim.set_slot(7, tpl("alice-old"));
  cooperative_finger("alice");

  EXPECT_EQ(outcome(enroll_user("alice")), "ok: EnrolledAt(7)");

  auto line = logs.find("re-enrolling: deleting existing");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("position"), "7");
  EXPECT_EQ(line[0].field("user_id"), "alice");
  EXPECT_EQ(parameters_of(DeviceCommand::DeleteId), (std::vector<std::uint32_t>{7}));
  // Slot 7 is reused even though lower slots are empty; a new user in the same position would get
  // slot 0.
  EXPECT_EQ(parameters_of(DeviceCommand::EnrollStart), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(sim.slot(7), tpl("alice"));
  // The record must survive the re-enrollment, so neither way of deleting it from storage may have
  // been called, even if an equal record were inserted afterwards.
  const auto& calls = storage->calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "delete_by_position"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "delete_by_user"), calls.end());
  // The kept record now caches the new template.
  EXPECT_EQ(storage->records(), (std::vector<storage::Enrollment>{record("alice", 7, tpl("alice"))}));
}

// The test gives the old template to the reader's slot and nowhere else, so the flow has to read
// it out before erasing the slot, or it would have nothing to put back when the capture times out.
TEST_F(EnrollmentTest, AFailedReEnrollmentPutsTheOldTemplateBack) {
  storage->put(record("alice", 7));
  sim.set_slot(7, tpl("alice-old"));
  // Nobody touches the sensor.
  const auto answer = enroll_user("alice");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::EnrollTimeout);
  EXPECT_EQ(sim.slot(7), tpl("alice-old"));
  EXPECT_EQ(storage->records(), (std::vector<storage::Enrollment>{record("alice", 7)}));
  EXPECT_TRUE(logs.contains("re-enrollment failed; old template put back"));
}

TEST_F(EnrollmentTest, FiveLiftsAtCaptureOfStepTwoTimeOut) {
  // The refusals are armed when Enroll1 arrives. Step 1 has finished its capture by then, so all
  // five hit the capture of step 2; armed before the flow, they would end step 1 instead.
  cooperative_finger("alice", [this](DeviceCommand command, std::uint32_t) {
    if (command == DeviceCommand::Enroll1) sim.nack_next(DeviceCommand::Capture, nack(NackCode::Kind::FingerIsNotPressed), 5);
  });

  EXPECT_EQ(outcome(enroll_user("alice")),
            "enrollment step 2 timed out waiting for capture (finger kept lifting)");

  // The first wait of step 2 and one more per retry.
  EXPECT_EQ(count_events("EnrollWaiting { step: 2 }"), 5u);
  auto retries = logs.find("capture: FingerIsNotPressed; retry");
  // Five failures give four retries: the log counts 4, 3, 2, 1 remaining, and the fifth failure
  // ends the step instead of retrying. The same sum explains the five waits above, one initial and
  // four repeated.
  ASSERT_EQ(retries.size(), 4u);
  EXPECT_EQ(retries.front().field("remaining"), "4");
  EXPECT_EQ(retries.back().field("remaining"), "1");
  EXPECT_FALSE(sim.led_on());
  EXPECT_EQ(storage->size(), 0u);
}

TEST_F(EnrollmentTest, TwoBadFingersThenSuccess) {
  sim.nack_next(DeviceCommand::Enroll1, nack(NackCode::Kind::BadFinger), 2);
  cooperative_finger("alice");

  EXPECT_EQ(outcome(enroll_user("alice")), "ok: EnrolledAt(0)");

  auto names = event_names();
  // Keeps step 1 only: three waits, two retries and one completion. The minimum matters because
  // resize would pad a shorter list with empty strings and blur the failure output.
  names.resize(std::min<std::size_t>(names.size(), 6));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "EnrollWaiting { step: 1 }", "EnrollStepRetrying { step: 1, reason: \"bad-finger\" }",
                       "EnrollWaiting { step: 1 }", "EnrollStepRetrying { step: 1, reason: \"bad-finger\" }",
                       "EnrollWaiting { step: 1 }", "EnrollStepComplete { step: 1 }"}));
  auto retries = logs.find("enroll: BadFinger; retry");
  ASSERT_EQ(retries.size(), 2u);
  // The step starts with five attempts, so the first poor image leaves 4 and the second leaves 3.
  EXPECT_EQ(retries[0].field("remaining"), "4");
  EXPECT_EQ(retries[1].field("remaining"), "3");
}

// One refusal to inject: the reader answers the next `count` commands of this kind with `nack`,
// and `expected` is the full text of the resulting error.
struct StepFailureCase {
  const char* name;
  DeviceCommand command;
  NackCode::Kind nack;
  int count;
  const char* expected;
};

class EnrollStepFailure : public EnrollmentTest, public ::testing::WithParamInterface<StepFailureCase> {};

// Whichever command is refused, the flow must switch the light off and write no record. For
// "other_nack", steps 1 and 2 succeed, Enroll3 is refused once, and the flow ends there with the
// driver's error.
TEST_P(EnrollStepFailure, EndsTheFlowWithTheLightOff) {
  const auto& c = GetParam();
  sim.nack_next(c.command, nack(c.nack), c.count);
  cooperative_finger("alice");

  EXPECT_EQ(outcome(enroll_user("alice")), c.expected);
  EXPECT_FALSE(sim.led_on());
  EXPECT_EQ(storage->size(), 0u);
}

// Only the poor image is retried, so it needs five refusals to fail the flow. The other three
// cases end it on a single one, and the refused EnrollStart does so before any step begins.
INSTANTIATE_TEST_SUITE_P(
    Nacks, EnrollStepFailure,
    ::testing::Values(
        StepFailureCase{"five_bad_fingers", DeviceCommand::Enroll1, NackCode::Kind::BadFinger, 5,
                        "image quality too poor after 5 attempts"},
        StepFailureCase{"enroll_failed", DeviceCommand::Enroll2, NackCode::Kind::EnrollFailed, 1,
                        "device reported enroll-failed on step 2"},
        StepFailureCase{"other_nack", DeviceCommand::Enroll3, NackCode::Kind::DevErr, 1,
                        "driver: device NACK for Enroll3: DevErr"},
        StepFailureCase{"enroll_start_refused", DeviceCommand::EnrollStart, NackCode::Kind::DbIsFull, 1,
                        "driver: device NACK for EnrollStart: DbIsFull"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnrollmentTest, BadFingersAndLiftsShareOneBudget) {
  // Three lifts at capture and two poor images at step 1: the fifth failure ends the step.
  sim.nack_next(DeviceCommand::Capture, nack(NackCode::Kind::FingerIsNotPressed), 3);
  // These come into play only after the three refused captures, because Enroll1 follows a
  // successful capture. The budget runs 4, 3, 2 on the lifts, then 1, then out. Neither kind
  // reaches five alone, and the error text is that of the last failure.
  sim.nack_next(DeviceCommand::Enroll1, nack(NackCode::Kind::BadFinger), 2);
  cooperative_finger("alice");

  EXPECT_EQ(outcome(enroll_user("alice")), "image quality too poor after 5 attempts");
}

// An empty `holder` stands for a slot that is filled on the reader but has no record in storage.
struct DuplicateCase {
  const char* name;
  std::optional<UserId> holder;
  const char* expected;
};

class EnrollDuplicate : public EnrollmentTest, public ::testing::WithParamInterface<DuplicateCase> {};

// The user is carol but the finger is the one already in slot 12, so the reader recognises the
// template, not the name. The holder comes from the storage record of that slot: bob when there is
// one, otherwise "unknown" in the text and an empty existing_user.
TEST_P(EnrollDuplicate, NamesTheSlotAndItsHolder) {
  sim.set_slot(12, tpl("alice"));
  if (GetParam().holder) storage->put(record(*GetParam().holder, 12));
  cooperative_finger("alice");

  const auto answer = enroll_user("carol");

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::DuplicateFingerprint);
  EXPECT_EQ(answer.error().slot, 12);
  EXPECT_EQ(answer.error().existing_user, GetParam().holder);
  EXPECT_EQ(answer.error().message(), GetParam().expected);
  EXPECT_FALSE(sim.led_on());
}

INSTANTIATE_TEST_SUITE_P(Holders, EnrollDuplicate,
                         ::testing::Values(DuplicateCase{"known", "bob", "finger is already enrolled at slot 12 (existing user: bob)"},
                                           DuplicateCase{"unknown", std::nullopt,
                                                         "finger is already enrolled at slot 12 (existing user: unknown)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnrollmentTest, NoFingerEndsStepOneWithPressTimeout) {
  // Shortened so the test need not sit out the normal wait; no finger is scripted, so the flow can
  // only time out.
  timing.finger_wait = 60ms;

  EXPECT_EQ(outcome(enroll_user("alice")), "enrollment step 1 timed out waiting for press");
  EXPECT_FALSE(sim.led_on());
}

TEST_F(EnrollmentTest, CallerLeavingMidWaitStopsTheFlowWithTheLightOff) {
  // Long enough that the caller's departure, not the press timeout, ends the wait.
  timing.finger_wait = 5000ms;
  auto [sender, receiver] = support::make_oneshot<Answer>(io.get_executor());
  // Held in an optional so the receiver can be dropped while the flow still owns the sending end
  // through current_reply.
  std::optional<support::OneShotReceiver<Answer>> caller(std::move(receiver));
  state().current_reply = std::move(sender);
  leave_after_polls(caller, 3);

  const auto answer = enroll_user("alice");

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::ReplyCancelled);
  EXPECT_FALSE(sim.led_on());
  EXPECT_EQ(parameters_of(DeviceCommand::CmosLed), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(storage->size(), 0u);
}

// Lets another writer enroll the same user while the reader is busy.
class RacingStorage final : public storage::EnrollmentStorage {
 public:
  explicit RacingStorage(std::shared_ptr<FakeStorage> inner) : inner_(std::move(inner)) {}
  asio::awaitable<storage::StorageResult<std::vector<storage::Enrollment>>> list_all() override {
    co_return co_await inner_->list_all();
  }
  asio::awaitable<storage::StorageResult<std::optional<storage::Enrollment>>> get_by_position(SlotPosition s) override {
    co_return co_await inner_->get_by_position(s);
  }
  asio::awaitable<storage::StorageResult<std::optional<storage::Enrollment>>> get_by_user(UserId u) override {
    co_return co_await inner_->get_by_user(std::move(u));
  }
  // The rival record appears only here, after the reader has finished capturing, so the flow's
  // earlier lookups still see the user as not enrolled. The forwarded insert then meets a record
  // for the same user and is refused.
  asio::awaitable<storage::StorageResult<void>> insert(storage::Enrollment e) override {
    // Must run before the next line, which moves `e` away. Slot 2999 differs from slot 0, where
    // the flow captured, so the two enrollments stay distinguishable.
    inner_->put(storage::Enrollment{e.user_id, 2999, std::nullopt});
    co_return co_await inner_->insert(std::move(e));
  }
  asio::awaitable<storage::StorageResult<void>> delete_by_position(SlotPosition s) override {
    co_return co_await inner_->delete_by_position(s);
  }
  asio::awaitable<storage::StorageResult<void>> delete_by_user(UserId u) override {
    co_return co_await inner_->delete_by_user(std::move(u));
  }
  asio::awaitable<storage::StorageResult<std::optional<SlotPosition>>> find_free_slot() override {
    co_return co_await inner_->find_free_slot();
  }
  asio::awaitable<storage::StorageResult<std::uint64_t>> count() override { co_return co_await inner_->count(); }
  std::string debug_string() const override { return "RacingStorage"; }

 private:
  std::shared_ptr<FakeStorage> inner_;
};

TEST_F(EnrollmentTest, StorageRaceKeepsTheReaderSlotAndReportsAlreadyEnrolled) {
  auto fake = std::make_shared<FakeStorage>();
  templates = std::make_shared<FakeTemplateStore>();
  auto racing = std::make_shared<RacingStorage>(fake);
  cooperative_finger("alice");
  state().storage = racing;

  EXPECT_EQ(outcome(enroll_user("alice")), "user is already enrolled");

  auto warn = logs.find("race: user became enrolled during our flow; orphaned device slot");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::warn);
  EXPECT_EQ(warn[0].field("position"), "0");
  // The captured template stays on the reader although no record points to slot 0; the warning
  // above is what reports that slot.
  EXPECT_EQ(sim.slot(0), tpl("alice"));
  // No template copy for an enrollment that did not stand.
  EXPECT_EQ(templates->template_of("alice"), std::nullopt);
}

TEST_F(EnrollmentTest, FailedTemplateCopyStillEnrolls) {
  templates = std::make_shared<FakeTemplateStore>();
  // Only one save is made to fail, and the user still gets slot 0 with the fault noted in the log.
  // A copy that fails on every attempt ends differently: the durability tests expect a
  // TemplateStore error.
  templates->fail_next(1, "save");
  cooperative_finger("alice");

  EXPECT_EQ(outcome(enroll_user("alice")), "ok: EnrolledAt(0)");
  auto warn = logs.find("failed to save template to shared store");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("error"), "template store: template store backend error: injected template store fault");
}

TEST_F(EnrollmentTest, BadgeWithStoredTemplateLoadsWithoutCapture) {
  resolver = std::make_shared<FakeResolver>();
  templates = std::make_shared<FakeTemplateStore>();
  // The resolved id joins contract and badge as "C1::42", and it is the key for the template and
  // the record alike. The name in the log comes from this document's user_name.
  resolver->add_user("C1::42", true, nlohmann::json{{"_id", "C1::42"}, {"user_name", "Dana"}});
  resolver->add_badge("42", "C1");
  templates->set("C1::42", tpl("dana"));
  storage->put(record("C1::42", 4));
  // The slot already holds the same template, so checking the slot afterwards cannot prove an
  // upload; the SetTemplate parameter does.
  sim.set_slot(4, tpl("dana"));

  // An enrolled user's own slot takes the shared template; the record stays.
  EXPECT_EQ(outcome(enroll_badge("42", "C1")), "ok: EnrolledAt(4)");

  EXPECT_EQ(logs.find("badge resolved").at(0).field("name"), "Dana");
  EXPECT_TRUE(logs.contains("template found in shared store — syncing without capture"));
  EXPECT_EQ(sim.count(DeviceCommand::IsPressFinger), 0u);
  EXPECT_EQ(sim.count(DeviceCommand::CmosLed), 0u);
  // The low 16 bits carry the slot, so slot 4 is sent as 0xFFFF0004.
  EXPECT_EQ(parameters_of(DeviceCommand::SetTemplate), (std::vector<std::uint32_t>{0xFFFF0000U | 4}));
  EXPECT_EQ(sim.slot(4), tpl("dana"));
  // The record was stored without a template; loading the shared one keeps its user and slot and
  // fills in the cached copy.
  EXPECT_EQ(storage->records(), (std::vector<storage::Enrollment>{record("C1::42", 4, tpl("dana"))}));
  EXPECT_TRUE(events().empty());
}

// With nothing in the shared store under the resolved id, the badge flow falls back to a normal
// capture, then saves the new template under "C1::42" rather than under the bare badge number.
TEST_F(EnrollmentTest, BadgeWithoutStoredTemplateCaptures) {
  resolver = std::make_shared<FakeResolver>();
  templates = std::make_shared<FakeTemplateStore>();
  resolver->add_user("C1::42");
  resolver->add_badge("42", "C1");
  cooperative_finger("dana");

  EXPECT_EQ(outcome(enroll_badge("42", "C1")), "ok: EnrolledAt(0)");
  EXPECT_EQ(templates->template_of("C1::42"), tpl("dana"));
}

}  // namespace
}  // namespace whorlnode::testing
