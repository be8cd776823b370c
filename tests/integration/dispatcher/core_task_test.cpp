// The core task: start-up, the order requests and uploads are served in,
// skipped callers, the fatal budget and the ways the task ends.

#include "dispatcher_fixture.hpp"

namespace whorlnode::dispatcher::testing {
namespace {

using Kind = DispatcherError::Kind;

TEST_F(DispatcherTest, StartupOpensTheReaderAndAnnouncesIt) {
  start();
  // Open is the task's own first command, sent without a request, so the count reaches 1 before
  // the Ping below is even queued.
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::Open) == 1; }));
  EXPECT_EQ(describe(ask(req::Ping{})), "Pong");
  EXPECT_EQ(drain_event_names(), std::vector<std::string>{"DeviceConnected"});
  EXPECT_TRUE(logs.contains("dispatcher started"));
  EXPECT_FALSE(logs.contains("initial Open failed; device may be stuck"));
  // The logged pair is the command and its parameter. Open at the front shows that the Ping's own
  // command came after it.
  EXPECT_EQ(sim.command_log().front(), (reader_sim::LoggedCommand{DeviceCommand::Open, 0}));
  // Without the start-up audit nothing is read from storage before the first request.
  EXPECT_TRUE(storage->calls().empty());
  EXPECT_TRUE(templates->calls().empty());
}

TEST_F(DispatcherTest, FailedInitialOpenStillAnnouncesTheDevice) {
  // Armed before start(), because Open is the first command the task sends and a refusal set up
  // later could miss it.
  sim.nack_next(DeviceCommand::Open, protocol::NackCode{protocol::NackCode::Kind::DevErr, 0});
  start();
  EXPECT_EQ(describe(ask(req::Ping{})), "Pong");
  EXPECT_EQ(drain_event_names(), std::vector<std::string>{"DeviceConnected"});
  const auto warn = logs.find("initial Open failed; device may be stuck");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::warn);
  EXPECT_EQ(warn[0].target, "whorlnode::dispatcher::core_task");
  EXPECT_TRUE(warn[0].field("error").has_value());
  // A failed Open is not a transport failure.
  EXPECT_FALSE(logs.contains("consecutive transport error"));
}

TEST_F(DispatcherTest, TimedOutInitialOpenDoesNotCountTowardTheBudget) {
  // Five commands go unanswered in this test, the Open and four Pings, and each lasts a full
  // time-out, so the time-out is cut short.
  transport_timing.io_timeout = kShortIoTimeout;
  sim.set_silent(true);
  start();
  ASSERT_TRUE(run_until([&] { return logs.contains("initial Open failed; device may be stuck"); }));
  sim.set_silent(false);
  // Four failures after the Open time-out are still below the budget.
  sim.set_silent(true);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(req::Ping{}).error().kind, Kind::Driver);
  sim.set_silent(false);
  EXPECT_EQ(describe(ask(req::Ping{})), "Pong");
  EXPECT_FALSE(completion->done());
  // The first failed Ping is number 1. Had the Open time-out counted, the lines would read 2 to 5
  // and the fourth Ping would have ended the task.
  EXPECT_EQ(field_values("consecutive transport error", "count"), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(DispatcherTest, StartupAuditQueuesRestoresThatNobodyWaitsFor) {
  config.reconcile_on_startup = true;
  const auto tpl = reader_sim::Simulator::template_for("alice");
  // The record claims slot 5, the template store holds the same template, and nothing here loads
  // the simulator's slot 5, so the audit finds exactly one upload to queue.
  storage->put({"alice", 5, tpl});
  templates->set("alice", tpl);
  resolver->add_user("alice");
  start();
  // Queued before the audit ends, so it is served before the first upload:
  // the start-up sync holds the sync slot although nobody waits for it.
  auto refused = spawn_request(req::SyncTemplates{{{7, tpl}}});
  ASSERT_TRUE(run_until([&] { return refused->has_value(); }));
  EXPECT_EQ(describe(**refused), "error: a template sync is already in progress");
  // The upload began right after the refusal; this Ping waits for it.
  EXPECT_EQ(describe(ask(req::Ping{})), "Pong");
  EXPECT_EQ(sim.slot(5), tpl);
  // The refused sync asked for slot 7. An empty slot shows that the refusal came before any of its
  // entries was queued.
  EXPECT_FALSE(sim.slot(7).has_value());
  EXPECT_EQ(field_values("startup reconcile: audit complete, uploads queued", "queued"),
            std::vector<std::string>{"1"});
  // The start-up sync reports progress like a requested one: 0 of 1 when it is queued, 1 of 1
  // after the upload. The refused sync adds no events of its own.
  EXPECT_EQ(drain_event_names(),
            (std::vector<std::string>{"DeviceConnected", "SyncProgress { done: 0, total: 1 }",
                                      "SyncProgress { done: 1, total: 1 }"}));
  // Once the start-up sync is done a new one is accepted.
  EXPECT_EQ(describe(ask(req::SyncTemplates{{{7, tpl}}})), "SyncComplete { total: 1, failed: [] }");
}

TEST_F(DispatcherTest, FailedStartupAuditIsLoggedAndServingGoesOn) {
  config.reconcile_on_startup = true;
  // One fault on the call that lists the records is enough, since the audit cannot compare the
  // reader with anything without that list.
  storage->fail_next(1, "list_all");
  start();
  EXPECT_EQ(describe(ask(req::Ping{})), "Pong");
  const auto skipped = logs.find("startup reconcile skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::warn);
  EXPECT_EQ(skipped[0].field("error"), "storage: backend error: injected storage fault");
  EXPECT_FALSE(logs.contains("startup reconcile: audit complete, uploads queued"));
  // An audit that failed must not leave a part of its work behind, so no upload may follow.
  EXPECT_EQ(sim.count(DeviceCommand::SetTemplate), 0u);
}

TEST_F(DispatcherTest, EveryRequestIsLoggedInItsDebugForm) {
  start();
  EXPECT_EQ(describe(ask(req::SetLed{true})), "Ok");
  const auto lines = logs.find("handling request");
  // Exactly one line is expected, so start-up itself must not pass through the request path that
  // logs this.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::debug);
  EXPECT_EQ(lines[0].field("request"), "SetLed { on: true }");
}

// ---- the queue ----------------------------------------------------------------------

TEST_F(DispatcherTest, ThirtyThirdQueuedRequestWaitsForRoomInsteadOfFailing) {
  // A Ping is served with UsbInternalCheck, so closing the gate on that command stops the task in
  // the middle of a request and nothing more leaves the queue.
  close_gate_on(DeviceCommand::UsbInternalCheck);
  start();
  auto busy = spawn_request(req::Ping{});
  // The Ping must have left the queue before it is filled. Otherwise it would take one of the 32
  // places and the count below would be off by one.
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::UsbInternalCheck) == 1; }));
  // The task is held inside the first Ping: these fill the queue's 32 places.
  std::vector<AnswerSlot> queued;
  // EnrollCount has a reader command of its own, so these 32 can be counted apart from the Ping
  // and the LED requests.
  for (int i = 0; i < 32; ++i) queued.push_back(spawn_request(req::EnrollCount{}));
  // A caller that finds the queue full waits; one that gives up meanwhile
  // never reaches the reader.
  auto gave_up = spawn_impatient(req::SetLed{true}, 30ms);
  auto waiting = spawn_request(req::SetLed{false});
  ASSERT_TRUE(run_until([&] { return *gave_up; }));
  // Still no answer while the queue is full: a caller without a place is neither refused nor given
  // an error.
  EXPECT_FALSE(waiting->has_value());
  open_gate();
  ASSERT_TRUE(run_until([&] { return waiting->has_value(); }));
  EXPECT_EQ(describe(**busy), "Pong");
  for (auto& slot : queued) EXPECT_EQ(describe(**slot), "EnrollCount(0)");
  EXPECT_EQ(describe(**waiting), "Ok");
  EXPECT_EQ(sim.count(DeviceCommand::EnrollCount), 32u);
  // Only the patient caller's LED command reached the reader.
  ASSERT_EQ(sim.count(DeviceCommand::CmosLed), 1u);
  // The parameter tells the two LED callers apart: on is sent as 1 and off as 0, so a 0 here is
  // the patient caller's.
  EXPECT_EQ(sim.command_log().back(), (reader_sim::LoggedCommand{DeviceCommand::CmosLed, 0}));
}

TEST_F(DispatcherTest, RequestsAreAnsweredInArrivalOrder) {
  close_gate_on(DeviceCommand::UsbInternalCheck);
  start();
  auto busy = spawn_request(req::Ping{});
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::UsbInternalCheck) == 1; }));
  // The two LED requests differ in their parameter and stand on either side of another command, so
  // any swap among the three changes the command log.
  auto on = spawn_request(req::SetLed{true});
  auto level = spawn_request(req::SetSecurityLevel{4});
  auto off = spawn_request(req::SetLed{false});
  open_gate();
  ASSERT_TRUE(run_until([&] { return off->has_value(); }));
  // The whole log is compared, including the Open from start-up and the held Ping, so an extra
  // command between the requests would fail the test too.
  const std::vector<reader_sim::LoggedCommand> expected{
      {DeviceCommand::Open, 0},           {DeviceCommand::UsbInternalCheck, 0}, {DeviceCommand::CmosLed, 1},
      {DeviceCommand::SetSecurityLevel, 4}, {DeviceCommand::CmosLed, 0}};
  EXPECT_EQ(sim.command_log(), expected);
}

// ---- callers that have gone ----------------------------------------------------------

TEST_F(DispatcherTest, AbandonedInteractiveRequestIsSkippedButAnAbandonedPingStillRuns) {
  close_gate_on(DeviceCommand::UsbInternalCheck);
  start();
  auto busy = spawn_request(req::Ping{});
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::UsbInternalCheck) == 1; }));
  auto identify_gone = spawn_impatient(req::IdentifyOnce{std::nullopt}, 10ms);
  auto ping_gone = spawn_impatient(req::Ping{}, 10ms);
  // Both callers must have left before the gate opens. If the task reached the identify while its
  // caller still waited, it would rightly run it.
  ASSERT_TRUE(run_until([&] { return *identify_gone && *ping_gone; }));
  // The held Ping's command is already in the log. Clearing it here means that the
  // UsbInternalCheck found below can only be the abandoned Ping's.
  sim.clear_command_log();
  open_gate();
  // Requests are served in arrival order, so once this one is answered both abandoned requests
  // have been either run or skipped.
  auto after = spawn_request(req::EnrollCount{});
  ASSERT_TRUE(run_until([&] { return after->has_value(); }));
  // The abandoned Ping reached the reader; the identify never did.
  EXPECT_EQ(commands(), (std::vector<DeviceCommand>{DeviceCommand::UsbInternalCheck, DeviceCommand::EnrollCount}));
  EXPECT_EQ(field_values("caller gone before start; skipping", "request"),
            std::vector<std::string>{"IdentifyOnce { security_level: None }"});
}

// ---- the fatal budget ------------------------------------------------------------------

TEST_F(DispatcherTest, FiveTimeOutsInARowAreFatalAndEveryWaitingCallerGetsShutdown) {
  transport_timing.io_timeout = kShortIoTimeout;
  start();
  // The reader may fall silent only after Open has arrived, so that the failures below come from
  // the Pings.
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::Open) == 1; }));
  sim.set_silent(true);
  std::vector<AnswerSlot> answers;
  // Seven requests against a budget of five: Pings 0 to 4 use it up one time-out at a time, and 5
  // and 6 are still queued when the task ends.
  for (int i = 0; i < 7; ++i) answers.push_back(spawn_request(req::Ping{}));
  ASSERT_TRUE(run_until([&] { return completion->done(); }));
  // The task can be done before the waiting callers have run again, so the last answer gets a wait
  // of its own.
  ASSERT_TRUE(run_until([&] { return answers.back()->has_value(); }));

  EXPECT_EQ(completion->result(), support::TaskCompletion<DispatcherOutcome>::Result(DispatcherOutcome::Fatal));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(answers[i]->value().error().kind, Kind::Driver) << i;
    EXPECT_TRUE(answers[i]->value().error().is_transport_failure()) << i;
  }
  // Still queued when the task ended: dropped unanswered.
  EXPECT_EQ(describe(**answers[5]), "error: dispatcher shut down");
  EXPECT_EQ(describe(**answers[6]), "error: dispatcher shut down");
  // Five, not seven: the two requests that got the shutdown error were not sent to the reader.
  EXPECT_EQ(sim.count(DeviceCommand::UsbInternalCheck), 5u);
  // And after the end, at once.
  EXPECT_EQ(describe(ask(req::Ping{})), "error: dispatcher shut down");

  const std::string reason = "device unreachable after 5 consecutive transport errors";
  auto names = drain_event_names();
  ASSERT_FALSE(names.empty());
  // The fatal event comes last and, by the next check, once, so a subscriber can take it as the
  // end of the stream.
  EXPECT_EQ(names.back(), "Fatal { reason: \"" + reason + "\" }");
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("Fatal"); }), 1);
  EXPECT_EQ(field_values("consecutive transport error", "count"),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(field_values("consecutive transport error", "budget"), std::vector<std::string>(5, "5"));
  const auto fatal = logs.find(reason + "; declaring fatal");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].level, log::Level::warn);
  EXPECT_TRUE(logs.contains("dispatcher task exiting"));
}

// One step of a failure sequence: T = reader-link time-out, N = NACK, P = protocol error, S = success.
struct BudgetCase {
  // Becomes the last part of the generated test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  // Each letter is one Ping, sent after the one before it was answered.
  std::string steps;
  std::vector<std::string> counts;  // values of the WARN lines, in order
  // Whether the steps use up the budget, in which case the task must end. Otherwise it must still
  // serve a request afterwards.
  bool fatal;
};

// GoogleTest builds a new fixture for each case, so the failure count and the captured log start
// empty every time.
class TransportBudget : public DispatcherTest, public ::testing::WithParamInterface<BudgetCase> {};

// Puts the reader into the state a letter names, sends one Ping, then restores the reader. The
// count values in the log show which failures were added and where the run was broken. T and N
// answers are checked only through those counts.
TEST_P(TransportBudget, OnlyConsecutiveTransportFailuresCount) {
  transport_timing.io_timeout = kShortIoTimeout;
  start();
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::Open) == 1; }));
  for (char step : GetParam().steps) {
    if (step == 'T') sim.set_silent(true);
    // A NACK is a failed request but still an answer over a working link, so it ends a run of
    // time-outs: TTNT counts 1, 2, 1.
    if (step == 'N') sim.nack_next(DeviceCommand::UsbInternalCheck, protocol::NackCode{protocol::NackCode::Kind::DevErr, 0});
    if (step == 'P') {
      // A silent reader that sends a frame of garbage instead of its answer.
      sim.set_silent(true);
      // Silence keeps back the regular answer, so the twelve zero bytes are the first thing the
      // driver reads after its command. They make the Ping fail as a protocol error and not as a
      // time-out.
      sim.on_command([this](DeviceCommand c, std::uint32_t) {
        if (c == DeviceCommand::UsbInternalCheck) sim.send_garbage(Bytes(12, 0x00));
      });
    }
    auto answer = ask(req::Ping{});
    // Both settings outlast the Ping, so they are undone after each step. A leftover hook would
    // send garbage during the next T and turn it into a protocol error.
    sim.set_silent(false);
    sim.on_command(nullptr);
    if (step == 'S') {
      EXPECT_TRUE(answer.has_value());
    }
    if (step == 'P') {
      ASSERT_FALSE(answer.has_value());
      ASSERT_TRUE(answer.error().driver.has_value());
      EXPECT_EQ(answer.error().driver->kind, driver::DriverError::Kind::Protocol);
    }
  }
  EXPECT_EQ(field_values("consecutive transport error", "count"), GetParam().counts);
  if (GetParam().fatal) {
    ASSERT_TRUE(run_until([&] { return completion->done(); }));
    EXPECT_EQ(*completion->result(), DispatcherOutcome::Fatal);
  } else {
    // A request of another kind shows that the task is still serving and has not merely put off
    // its end.
    EXPECT_EQ(describe(ask(req::EnrollCount{})), "EnrollCount(0)");
    EXPECT_FALSE(completion->done());
  }
}

// The third case has eight time-outs but stays alive, because the P in the middle splits them into
// two runs of four. The last has seven, and the five after the S are enough to be fatal.
INSTANTIATE_TEST_SUITE_P(
    Sequences, TransportBudget,
    ::testing::Values(BudgetCase{"four_then_success", "TTTTS", {"1", "2", "3", "4"}, false},
                      BudgetCase{"nack_resets", "TTNT", {"1", "2", "1"}, false},
                      BudgetCase{"protocol_error_resets", "TTTTPTTTT", {"1", "2", "3", "4", "1", "2", "3", "4"}, false},
                      BudgetCase{"success_resets_then_five", "TTSTTTTT", {"1", "2", "1", "2", "3", "4", "5"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, FailedUploadsAndFailedRequestsCountTogether) {
  transport_timing.io_timeout = kShortIoTimeout;
  start();
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::Open) == 1; }));
  sim.set_silent(true);
  const auto tpl = reader_sim::Simulator::template_for("finger");
  // A failed upload does not stop the sync: each of the three slots is tried, counted and named in
  // the reply. That leaves two failures before the budget of five is used up.
  auto sync = ask(req::SyncTemplates{{{1, tpl}, {2, tpl}, {3, tpl}}});
  EXPECT_EQ(describe(sync), "SyncComplete { total: 3, failed: [1, 2, 3] }");
  EXPECT_EQ(field_values("consecutive transport error (in sync)", "count"),
            (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(completion->done());
  EXPECT_EQ(ask(req::Ping{}).error().kind, Kind::Driver);
  EXPECT_EQ(ask(req::Ping{}).error().kind, Kind::Driver);
  ASSERT_TRUE(run_until([&] { return completion->done(); }));
  EXPECT_EQ(*completion->result(), DispatcherOutcome::Fatal);
  // The count goes on from the sync's 3, so uploads and requests share one counter although their
  // log lines differ.
  EXPECT_EQ(field_values("consecutive transport error", "count"), (std::vector<std::string>{"4", "5"}));
}

TEST_F(DispatcherTest, FatalDuringASyncAnswersItsCallerWithShutdown) {
  transport_timing.io_timeout = kShortIoTimeout;
  start();
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::Open) == 1; }));
  sim.set_silent(true);
  const auto tpl = reader_sim::Simulator::template_for("finger");
  std::vector<SyncEntry> entries;
  // Eight entries are more than the budget, so the fifth failed upload ends the task while slots 5
  // to 7 are still owed.
  for (SlotPosition slot = 0; slot < 8; ++slot) entries.push_back({slot, tpl});
  auto sync = ask(req::SyncTemplates{std::move(entries)});
  // The sync is unfinished when the task ends, so its caller gets the shutdown error and no list
  // of failed slots.
  EXPECT_EQ(describe(sync), "error: dispatcher shut down");
  ASSERT_TRUE(run_until([&] { return completion->done(); }));
  EXPECT_EQ(*completion->result(), DispatcherOutcome::Fatal);
  EXPECT_EQ(sim.count(DeviceCommand::SetTemplate), 5u);
  auto names = drain_event_names();
  EXPECT_EQ(names.back(), "Fatal { reason: \"device unreachable after 5 consecutive transport errors\" }");
}

// ---- ending cleanly ---------------------------------------------------------------------

TEST_F(DispatcherTest, LastHandleGoneEndsTheTaskCleanly) {
  start();
  EXPECT_EQ(describe(ask(req::Ping{})), "Pong");
  // Holding the copy in an optional lets the test drop the two handles one after the other and
  // look at the task in between.
  auto copy = std::make_optional(*handle);
  handle.reset();
  // A stopped io_context returns from run_for at once, so without restart() the 20 ms would pass
  // without the task getting a chance to end.
  io.restart();
  io.run_for(20ms);
  EXPECT_FALSE(completion->done());  // a copy still holds the queue open
  copy.reset();
  ASSERT_TRUE(run_until([&] { return completion->done(); }));
  EXPECT_EQ(*completion->result(), DispatcherOutcome::Clean);
  EXPECT_TRUE(logs.contains("dispatcher task exiting"));
  // Subscribers learn that no more events will come.
  EXPECT_EQ(drain_event_names(), std::vector<std::string>{"DeviceConnected"});
  // The queued events were drained just above, so what comes next is the closing mark. An empty
  // result would mean that the channel is still open and merely has nothing to deliver.
  auto after = events->try_receive();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(std::holds_alternative<support::Closed>(*after));
}

TEST_F(DispatcherTest, LastHandleGoneDuringASyncEndsCleanlyWithoutSyncReply) {
  // Holds the first of five uploads at the reader, so the last handle goes away while the sync
  // certainly has work left.
  close_gate_on(DeviceCommand::SetTemplate);
  start();
  const auto tpl = reader_sim::Simulator::template_for("finger");
  std::vector<SyncEntry> entries;
  for (SlotPosition slot = 0; slot < 5; ++slot) entries.push_back({slot, tpl});
  auto sync = spawn_request(req::SyncTemplates{std::move(entries)});
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::SetTemplate) == 1; }));
  handle.reset();
  open_gate();
  ASSERT_TRUE(run_until([&] { return completion->done(); }));
  EXPECT_EQ(*completion->result(), DispatcherOutcome::Clean);
  ASSERT_TRUE(run_until([&] { return sync->has_value(); }));
  // The caller sees the reply channel dropped, never a SyncComplete.
  EXPECT_EQ(describe(**sync), "error: dispatcher shut down");
  // Losing the last handle cuts the sync short. The test does not fix how many uploads still go
  // out, only that it is fewer than the five asked for.
  EXPECT_LT(sim.count(DeviceCommand::SetTemplate), 5u);
}

}  // namespace
}  // namespace whorlnode::dispatcher::testing

namespace whorlnode::dispatcher::testing {
namespace {

// Keeps what the dispatcher hands to the access trail.
class RecordingTrail final : public trail::AccessTrail {
 public:
  // Appends in call order, so the tests can read the entries by position and count them per
  // request.
  void record(trail::AccessEvent event) override { events.push_back(std::move(event)); }
  std::vector<trail::AccessEvent> events;
};

// The reader knows the finger of a user the site has disabled: the answer
// stays "unidentified", and the trail says whom the reader turned away.
TEST_F(DispatcherTest, AMatchOfADisabledUserIsRecordedAsARefusalNamingHim) {
  // The test keeps its own pointer beside the one in the config, so it can read the entries while
  // the dispatcher is still running.
  auto trail = std::make_shared<RecordingTrail>();
  config.trail = trail;
  // The reader's slot 3 and the record agree on alice, so the match itself succeeds and only the
  // disabled account can turn her away.
  sim.set_slot(3, reader_sim::Simulator::template_for("alice"));
  storage->put({"alice", 3, std::nullopt});
  resolver->add_user("alice", false);
  // The finger stays on the sensor until lift() below, so both identify requests see the same
  // touch.
  sim.press("alice");
  start();

  EXPECT_EQ(describe(ask(req::IdentifyOnce{})), "Unidentified");
  EXPECT_EQ(describe(ask(req::IdentifyOnce{})), "Unidentified");  // each request on its own

  // One entry per request: a second refusal of the same finger is not folded into the first.
  ASSERT_EQ(trail->events.size(), 2u);
  for (const auto& e : trail->events) {
    EXPECT_EQ(e.event, "refused");
    EXPECT_EQ(e.user_id, std::optional<UserId>("alice"));
    EXPECT_EQ(e.reason, std::optional<std::string>("user-disabled"));
    EXPECT_EQ(e.error, std::optional<std::string>("resolve-error"));
    // The match was at slot 3, yet a refusal carries no position. The slot is given only to a user
    // who is let in.
    EXPECT_EQ(e.position, std::nullopt);
  }
  sim.lift();
  resolver->set_enabled("alice", true);
  sim.press("alice");
  // Record, slot and finger are unchanged and only the enabled flag differs, so the earlier
  // refusals must not be remembered: the account's state counts as it is at the time of the
  // request.
  EXPECT_EQ(describe(ask(req::IdentifyOnce{})), R"(Identified { user_id: "alice", position: 3 })");
  ASSERT_EQ(trail->events.size(), 3u);
  EXPECT_EQ(trail->events.back().event, "identified");
}

}  // namespace
}  // namespace whorlnode::dispatcher::testing
