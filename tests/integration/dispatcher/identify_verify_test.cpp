/*
 * Runs the identify and verify handlers one at a time against the reader simulator and in-memory
 * stores, then compares four traces of the run: the answer, the events sent, the log lines and the
 * commands the reader received. Arranging comes first, because the dispatcher state is built by
 * the first call of state() and takes its resolver, timing and retry budget at that moment.
 * Setting one of those fixture members later in a test would not reach the handler. Answers and
 * events are compared as text, so a changed debug form breaks these tests too.
 */
#include <thread>

#include "flow_fixture.hpp"

namespace whorlnode::testing {
namespace {

namespace req = dispatcher::req;

// The helpers run their handler on the one state of the fixture, so what one call leaves behind,
// such as the time of the last capture, is there for the next call in the same test.
class IdentifyVerifyTest : public FlowTest {
 protected:
  // Alice is enrolled at slot 3 on the reader and in storage.
  void enroll_alice() {
    // Both halves are needed for a match: the reader answers with a slot number only, and the
    // storage row turns slot 3 back into "alice".
    sim.set_slot(3, tpl("alice"));
    storage->put(record("alice", 3));
  }
  Answer identify(std::optional<std::uint8_t> level = std::nullopt) {
    req::IdentifyOnce request{level};
    return run(dispatcher::handle_identify_once(state(), std::move(request)));
  }
  Answer verify(UserId user, std::optional<std::uint8_t> level = std::nullopt) {
    req::VerifyUser request{std::move(user), level};
    return run(dispatcher::handle_verify_user(state(), std::move(request)));
  }
  Answer verify_last(UserId user, std::optional<std::uint8_t> level = std::nullopt) {
    req::VerifyLastCapture request{std::move(user), level};
    return run(dispatcher::handle_verify_last_capture(state(), std::move(request)));
  }
};

TEST_F(IdentifyVerifyTest, IdentifiedEventCarriesTheUserDocument) {
  enroll_alice();
  resolver = std::make_shared<FakeResolver>();
  resolver->add_user("alice", true, nlohmann::json{{"_id", "alice"}, {"name", "Alice"}});
  sim.press("alice");

  EXPECT_EQ(outcome(identify()), R"(ok: Identified { user_id: "alice", position: 3 })");

  // The document travels in the event only; the answer above carries just the user and the slot.
  EXPECT_EQ(event_names(), (std::vector<std::string>{
                               "FingerTouched",
                               R"(Identified { user_id: "alice", user: {"_id":"alice","name":"Alice"}, position: 3 })"}));
  EXPECT_EQ(parameters_of(DeviceCommand::Capture), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(parameters_of(DeviceCommand::CmosLed), (std::vector<std::uint32_t>{1, 0}));
  // This timestamp is what a later verify of the last capture depends on.
  EXPECT_TRUE(state().last_capture_at.has_value());
}

TEST_F(IdentifyVerifyTest, IdentifiedWithoutDocumentWhenTheFetchFails) {
  enroll_alice();
  resolver = std::make_shared<FakeResolver>();
  resolver->add_user("alice");
  // Fails only the document fetch. The user is still known and enabled, so the match stands and
  // the event goes out with None in place of the document.
  resolver->fail_next(1, "fetch_user_doc");
  sim.press("alice");

  EXPECT_EQ(outcome(identify()), R"(ok: Identified { user_id: "alice", position: 3 })");
  EXPECT_TRUE(logs.contains("failed to fetch user doc for identified event"));
  EXPECT_EQ(event_names().back(), R"(Identified { user_id: "alice", user: None, position: 3 })");
}

// The budget counts retries, not attempts: a stranger with budget 2 costs 3 Identify commands and
// 2 retry lines, with budget 0 one command and no line. A match at once spends nothing.
struct RetryCase {
  const char* name;
  std::uint8_t budget;
  const char* finger;
  std::size_t identify_commands;
  std::size_t retry_lines;
  const char* expected;
};

class IdentifyRetries : public IdentifyVerifyTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(IdentifyRetries, NoMatchIsRetriedSilentlyWithinTheBudget) {
  const auto& c = GetParam();
  retry_budget = c.budget;
  enroll_alice();
  sim.press(c.finger);

  EXPECT_EQ(outcome(identify()), c.expected);

  EXPECT_EQ(sim.count(DeviceCommand::Identify), c.identify_commands);
  auto retries = logs.find("identify: no match; silent retry");
  EXPECT_EQ(retries.size(), c.retry_lines);
  // Two of the cases log no retry at all, and back() on an empty list would be undefined.
  if (!retries.empty()) {
    EXPECT_EQ(retries.back().field("max_retries"), std::to_string(c.budget));
  }
  const auto names = event_names();
  // Missed attempts that are retried send no event. With budget 2 the stranger misses three times,
  // yet Unidentified appears once, after the last.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Unidentified"),
            std::string_view(c.expected) == "ok: Unidentified" ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, IdentifyRetries,
    ::testing::Values(RetryCase{"budget_2_stranger", 2, "stranger", 3, 2, "ok: Unidentified"},
                      RetryCase{"budget_0_stranger", 0, "stranger", 1, 0, "ok: Unidentified"},
                      RetryCase{"budget_2_match_at_once", 2, "alice", 1, 0,
                                R"(ok: Identified { user_id: "alice", position: 3 })"}),
    [](const auto& info) { return std::string(info.param.name); });

// A slot without a row counts as a miss, not as an error, so the default budget of 2 gives three
// Identify commands, each with its own warning, before the answer is Unidentified.
TEST_F(IdentifyVerifyTest, MatchWithoutStorageRowIsRetriedThenUnidentified) {
  sim.set_slot(5, tpl("alice"));
  sim.press("alice");

  EXPECT_EQ(outcome(identify()), "ok: Unidentified");
  EXPECT_EQ(logs.find("device matched a slot we have no storage row for").size(), 3u);
  EXPECT_EQ(sim.count(DeviceCommand::Identify), 3u);
}

TEST_F(IdentifyVerifyTest, TransientCaptureFailureIsRetried) {
  // One retry is just enough: the first capture is refused, the second succeeds.
  retry_budget = 1;
  enroll_alice();
  sim.nack_next(DeviceCommand::Capture, nack(NackCode::Kind::FingerIsNotPressed));
  sim.press("alice");

  EXPECT_EQ(outcome(identify()), R"(ok: Identified { user_id: "alice", position: 3 })");
  auto retry = logs.find("identify: transient; silent retry");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].field("error"), "driver: device NACK for Capture: FingerIsNotPressed");
}

// What the enabled check after a match does to the answer.
struct EnabledCheckCase {
  const char* name;
  bool enabled;
  bool check_fails;
  const char* answer;
  const char* line;
  std::vector<std::string> events;  // empty: not checked
};

class EnabledCheck : public IdentifyVerifyTest, public ::testing::WithParamInterface<EnabledCheckCase> {};

TEST_P(EnabledCheck, DecidesTheMatch) {
  const auto& c = GetParam();
  enroll_alice();
  resolver = std::make_shared<FakeResolver>();
  resolver->add_user("alice", c.enabled);
  // With the check failing, the enabled flag no longer decides: the second case has a disabled
  // user and still keeps the match, since only a definite "disabled" rejects it.
  if (c.check_fails) resolver->fail_next(1, "is_enabled");
  sim.press("alice");

  EXPECT_EQ(outcome(identify()), c.answer);
  EXPECT_TRUE(logs.contains(c.line));
  if (!c.events.empty()) {
    EXPECT_EQ(event_names(), c.events);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Identify, EnabledCheck,
    ::testing::Values(
        EnabledCheckCase{"disabled_user_is_unidentified", false, false, "ok: Unidentified",
                         "identify: user disabled — rejecting", {"FingerTouched", "Unidentified"}},
        EnabledCheckCase{"failed_check_keeps_the_match", false, true,
                         R"(ok: Identified { user_id: "alice", position: 3 })",
                         "identify: enabled check failed — keeping match", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentifyVerifyTest, OutOfRangeSlotIsNotEnrolledWithoutRetryOrEvent) {
  enroll_alice();
  sim.press("alice");
  // The reader answers Identify with slot 3000: the capture before it turns
  // the reader quiet, and the ACK is written by hand.
  sim.on_command([this](DeviceCommand command, std::uint32_t) {
    if (command == DeviceCommand::Capture) sim.set_silent(true);
    if (command == DeviceCommand::Identify) {
      const auto ack = protocol::encode_response(protocol::ResponseCode::Ack, 3000);
      sim.send_garbage(Bytes(ack.begin(), ack.end()));
      // Replies resume once the handmade ACK is out, so that the commands after Identify, such as
      // switching the light off, are answered again.
      sim.set_silent(false);
    }
  });

  // Unlike a miss, this ends the flow with an error: one Identify despite a budget of 2, and no
  // Unidentified event.
  EXPECT_EQ(outcome(identify()), "unknown user or position");

  auto warn = logs.find("identify returned out-of-range slot");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("slot_id"), "3000");
  EXPECT_EQ(sim.count(DeviceCommand::Identify), 1u);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"FingerTouched"}));
  EXPECT_FALSE(sim.led_on());
}

TEST_F(IdentifyVerifyTest, NoFingerTimesOutAsUnidentifiedEvent) {
  timing.first_touch_wait = 50ms;
  enroll_alice();

  EXPECT_EQ(outcome(identify()), "timed out waiting for finger press");
  // The caller gets an error while subscribers get Unidentified. FingerTouched is absent because
  // no finger was ever pressed.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"Unidentified"}));
  EXPECT_FALSE(sim.led_on());
}

TEST_F(IdentifyVerifyTest, CallerLeavingStopsTheTouchWait) {
  // Far longer than three polls take, so the wait ends through the caller leaving and not through
  // the timeout.
  timing.first_touch_wait = 5000ms;
  auto [sender, receiver] = support::make_oneshot<Answer>(io.get_executor());
  // Held in an optional so that the spawned coroutine can destroy the receiver through a pointer;
  // it must therefore outlive the identify() call below.
  std::optional<support::OneShotReceiver<Answer>> caller(std::move(receiver));
  state().current_reply = std::move(sender);
  leave_after_polls(caller, 3);

  EXPECT_EQ(outcome(identify(4)), "reply channel cancelled");
  EXPECT_FALSE(sim.led_on());
  // The override to 4 is undone even when the flow is abandoned. No event is sent either, in
  // contrast to a timeout.
  EXPECT_EQ(sim.security_level(), 3u);
  EXPECT_TRUE(event_names().empty());
}

struct OverrideCase {
  const char* name;
  std::optional<std::uint8_t> level;
  // Every level sent to the reader, in order. From the current level 3, an override of 5 sends 5
  // and then 3 to restore; an override of 3 sends nothing.
  std::vector<std::uint32_t> sent;
};

class SecurityOverride : public IdentifyVerifyTest, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(SecurityOverride, AppliesAndRestoresOnlyWhenTheLevelDiffers) {
  enroll_alice();
  sim.press("alice");

  EXPECT_EQ(outcome(identify(GetParam().level)), R"(ok: Identified { user_id: "alice", position: 3 })");
  EXPECT_EQ(parameters_of(DeviceCommand::SetSecurityLevel), GetParam().sent);
  EXPECT_EQ(state().security_level, 3);
}

INSTANTIATE_TEST_SUITE_P(Levels, SecurityOverride,
                         ::testing::Values(OverrideCase{"none", std::nullopt, {}},
                                           OverrideCase{"equal_to_current", 3, {}},
                                           OverrideCase{"different", 5, {5, 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentifyVerifyTest, FailedRestoreIsLoggedAndDoesNotChangeTheAnswer) {
  enroll_alice();
  sim.press("alice");
  // The refusal must hit the restore, not the override itself. The hook therefore waits for the
  // first SetSecurityLevel (4) and arms the NACK for the one after it (3).
  bool first = true;
  sim.on_command([this, &first](DeviceCommand command, std::uint32_t) {
    if (command == DeviceCommand::SetSecurityLevel && first) {
      first = false;
      sim.nack_next(DeviceCommand::SetSecurityLevel, nack(NackCode::Kind::InvalidParam));
    }
  });

  EXPECT_EQ(outcome(identify(4)), R"(ok: Identified { user_id: "alice", position: 3 })");
  auto warn = logs.find("failed to restore security level after override");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("level"), "3");
  // The state keeps 4, the level the reader was left with, rather than the 3 that was refused.
  EXPECT_EQ(state().security_level, 4);
}

TEST_F(IdentifyVerifyTest, VerifyMatchesTheUsersSlot) {
  enroll_alice();
  sim.press("alice");

  EXPECT_EQ(outcome(verify("alice")), "ok: Verified");
  EXPECT_EQ(parameters_of(DeviceCommand::Verify), (std::vector<std::uint32_t>{3}));
  // A successful verify sends no event of its own; its result is only in the answer.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"FingerTouched"}));
  EXPECT_FALSE(sim.led_on());
}

struct VerifyRetryCase {
  const char* name;
  std::uint8_t budget;
  std::size_t verify_commands;
};

class VerifyRetries : public IdentifyVerifyTest, public ::testing::WithParamInterface<VerifyRetryCase> {};

TEST_P(VerifyRetries, MismatchIsRetriedUntilTheBudgetIsSpent) {
  retry_budget = GetParam().budget;
  enroll_alice();
  sim.press("mallory");

  EXPECT_EQ(outcome(verify("alice")), "1:1 verify did not match the stored template");
  EXPECT_EQ(sim.count(DeviceCommand::Verify), GetParam().verify_commands);
  // One line per repeat, so one fewer than the commands. The counts are unsigned, so a case must
  // expect at least one command or the subtraction wraps.
  EXPECT_EQ(logs.find("verify: transient; silent retry").size(), GetParam().verify_commands - 1);
}

INSTANTIATE_TEST_SUITE_P(Budgets, VerifyRetries,
                         ::testing::Values(VerifyRetryCase{"budget_0", 0, 1}, VerifyRetryCase{"budget_2", 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentifyVerifyTest, VerifyByBadge) {
  resolver = std::make_shared<FakeResolver>();
  resolver->add_user("C1::42");
  resolver->add_badge("42", "C1");
  sim.set_slot(2, tpl("dana"));
  // The row is stored under the resolved user id, not the badge: "42" with "C1" has to become
  // "C1::42" before slot 2 can be found.
  storage->put(record("C1::42", 2));
  sim.press("dana");

  req::VerifyByBadge request{"42", "C1", std::nullopt};
  EXPECT_EQ(outcome(run(dispatcher::handle_verify_by_badge(state(), std::move(request)))), "ok: Verified");

  // A badge the resolver does not know fails while resolving, before there is a user to verify.
  req::VerifyByBadge unknown{"43", "C1", std::nullopt};
  const auto refused = run(dispatcher::handle_verify_by_badge(state(), std::move(unknown)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Resolve);
}

TEST_F(IdentifyVerifyTest, LastCaptureServesOneVerify) {
  enroll_alice();
  EXPECT_EQ(outcome(verify_last("alice")), "no fresh capture is available to reuse");

  sim.press("alice");
  ASSERT_TRUE(identify());
  // With the finger gone and the log cleared, a verify can only succeed from the capture identify
  // left behind.
  sim.lift();
  sim.clear_command_log();

  EXPECT_EQ(outcome(verify_last("alice")), "ok: Verified");
  // The first verify used the capture up, so the second is refused although hardly any time has
  // passed.
  EXPECT_EQ(outcome(verify_last("alice")), "no fresh capture is available to reuse");
  // Neither a touch nor a capture nor the light.
  EXPECT_EQ(sim.command_log(), (std::vector<reader_sim::LoggedCommand>{{DeviceCommand::Verify, 3}}));
}

TEST_F(IdentifyVerifyTest, LastCaptureGoesStale) {
  timing.capture_freshness = 100ms;
  enroll_alice();
  sim.press("alice");
  ASSERT_TRUE(identify());

  // Outlasts the 100 ms limit set above. The finger is still on the reader, but the handler
  // refuses instead of taking a new capture.
  std::this_thread::sleep_for(150ms);

  EXPECT_EQ(outcome(verify_last("alice")), "no fresh capture is available to reuse");
}

// The limit is inclusive: an age of exactly 10 s passes and one millisecond more fails. Without a
// capture time nothing is fresh.
TEST(CaptureFreshness, ExactlyTheLimitIsStillFresh) {
  using namespace std::chrono_literals;
  const auto captured = std::chrono::steady_clock::time_point{} + 1h;
  const std::chrono::steady_clock::duration limit = 10s;
  EXPECT_TRUE(dispatcher::capture_is_fresh(captured, captured, limit));
  EXPECT_TRUE(dispatcher::capture_is_fresh(captured, captured + 10s, limit));
  EXPECT_FALSE(dispatcher::capture_is_fresh(captured, captured + 10001ms, limit));
  EXPECT_FALSE(dispatcher::capture_is_fresh(std::nullopt, captured, limit));
}

}  // namespace
}  // namespace whorlnode::testing
