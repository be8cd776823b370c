// Template uploads: begin_sync, one upload per turn, progress events, the
// final answer, and how uploads share the reader with requests.

#include "dispatcher_fixture.hpp"

namespace whorlnode::dispatcher::testing {
namespace {

using Kind = DispatcherError::Kind;

// Keeps the order of the list, which is the order the uploads are expected in. The second part of
// a pair names the finger whose simulated template is used.
std::vector<SyncEntry> entries_for(std::initializer_list<std::pair<SlotPosition, const char*>> list) {
  std::vector<SyncEntry> out;
  for (auto [slot, finger] : list) out.push_back({slot, reader_sim::Simulator::template_for(finger)});
  return out;
}

// Has to match the debug form of the event letter for letter, since the tests compare events as
// text.
std::string progress(std::uint64_t done, std::uint64_t total) {
  return "SyncProgress { done: " + std::to_string(done) + ", total: " + std::to_string(total) + " }";
}

TEST_F(DispatcherTest, SyncUploadsEveryEntryAndReportsProgress) {
  start();
  auto answer = ask(req::SyncTemplates{entries_for({{10, "a"}, {11, "b"}, {12, "c"}})});
  EXPECT_EQ(describe(answer), "SyncComplete { total: 3, failed: [] }");
  EXPECT_EQ(sim.slot(10), reader_sim::Simulator::template_for("a"));
  EXPECT_EQ(sim.slot(12), reader_sim::Simulator::template_for("c"));
  const auto uploads = sim.command_log();
  // Four commands: the start-up Open and one SetTemplate for each entry, so the first upload is at
  // index 1.
  ASSERT_EQ(uploads.size(), 4u);
  // The low 16 bits of the parameter are the slot, 0x000A for slot 10, and the high 16 bits are
  // all set.
  EXPECT_EQ(uploads[1], (reader_sim::LoggedCommand{DeviceCommand::SetTemplate, 0xFFFF000Au}));
  // Progress starts with done 0 before the first upload, so three entries give four events.
  EXPECT_EQ(drain_event_names(), (std::vector<std::string>{"DeviceConnected", progress(0, 3), progress(1, 3),
                                                           progress(2, 3), progress(3, 3)}));
}

TEST_F(DispatcherTest, NackedUploadIsListedAsFailedAndTheSyncGoesOn) {
  start();
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::Open) == 1; }));
  sim.on_command([this](DeviceCommand c, std::uint32_t parameter) {
    // The mask cuts the parameter down to the slot, as the high bits are set too and a plain
    // comparison with 1 would not match.
    if (c == DeviceCommand::SetTemplate && (parameter & 0xFFFF) == 1) {
      sim.nack_next(DeviceCommand::SetTemplate, {protocol::NackCode::Kind::DevErr, 0});
    }
  });
  // The hook arms the NACK for the command after slot 1's: slot 2 fails.
  auto answer = ask(req::SyncTemplates{entries_for({{1, "a"}, {2, "b"}, {3, "c"}})});
  EXPECT_EQ(describe(answer), "SyncComplete { total: 3, failed: [2] }");
  // A failed entry counts as done, so the progress still reaches the total and a subscriber
  // waiting for 3 of 3 does not hang.
  EXPECT_EQ(drain_event_names(), (std::vector<std::string>{"DeviceConnected", progress(0, 3), progress(1, 3),
                                                           progress(2, 3), progress(3, 3)}));
  EXPECT_EQ(field_values("sync: SetTemplate failed", "position"), std::vector<std::string>{"2"});
  EXPECT_FALSE(sim.slot(2).has_value());
  EXPECT_TRUE(sim.slot(3).has_value());
  // A NACK is an answer from a working line, so it must not add to the count of transport errors.
  EXPECT_FALSE(logs.contains("consecutive transport error (in sync)"));
}

TEST_F(DispatcherTest, EmptySyncCompletesAtOnceWithoutProgress) {
  start();
  EXPECT_EQ(describe(ask(req::SyncTemplates{{}})), "SyncComplete { total: 0, failed: [] }");
  // Not even an event with 0 of 0 is sent, so whoever waits for a sync has to use the answer and
  // not the events.
  EXPECT_EQ(drain_event_names(), std::vector<std::string>{"DeviceConnected"});
}

TEST_F(DispatcherTest, TemplateOfTheWrongLengthFailsWithoutReachingTheReader) {
  start();
  auto entries = entries_for({{1, "a"}, {2, "b"}});
  // Cuts the template for slot 1 to 100 bytes. The length is checked before the command goes out,
  // so the reader sees one SetTemplate, the one for slot 2.
  entries[0].template_bytes.resize(100);
  auto answer = ask(req::SyncTemplates{std::move(entries)});
  EXPECT_EQ(describe(answer), "SyncComplete { total: 2, failed: [1] }");
  EXPECT_EQ(sim.count(DeviceCommand::SetTemplate), 1u);
  EXPECT_EQ(field_values("sync: SetTemplate failed", "error"),
            std::vector<std::string>{"template is 100 bytes, expected 498"});
  // The line is still in step: the next exchange works.
  EXPECT_EQ(describe(ask(req::Ping{})), "Pong");
}

TEST_F(DispatcherTest, WhileASyncUploadsEveryNewSyncIsRefusedBeforeItDoesAnything) {
  // The closed gate holds the dispatcher inside the Ping, which gives the test time to queue four
  // requests in a known order.
  close_gate_on(DeviceCommand::UsbInternalCheck);
  // Alice has no template in the store and zed has no slot. A plan that ran by mistake would
  // therefore have something to prune and something to load, and the checks below would notice.
  storage->put({"alice", 40, reader_sim::Simulator::template_for("alice")});
  templates->set("zed", reader_sim::Simulator::template_for("zed"));
  start();
  auto busy = spawn_request(req::Ping{});
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::UsbInternalCheck) == 1; }));
  // All queued behind the Ping, so the first sync has not uploaded anything
  // when the others are handled.
  auto first = spawn_request(req::SyncTemplates{entries_for({{1, "a"}, {2, "b"}})});
  auto second = spawn_request(req::SyncTemplates{entries_for({{3, "c"}})});
  auto from_storage = spawn_request(req::SyncFromStorage{});
  auto reconcile = spawn_request(req::Reconcile{});
  // Cleared while the gate is still closed, so the records hold just what happens after it opens.
  // The Ping's command was logged before and is dropped with the rest.
  storage->clear_calls();
  templates->clear_calls();
  resolver->clear_calls();
  sim.clear_command_log();
  open_gate();
  ASSERT_TRUE(run_until([&] { return first->has_value(); }));
  for (auto* refused : {&second, &from_storage, &reconcile}) {
    // The three stars go from the loop's pointer to the shared pointer, then to the optional, then
    // to the answer. The refused requests were queued ahead of the first upload, so they are
    // answered before the first sync is.
    EXPECT_EQ(describe(***refused), "error: a template sync is already in progress");
  }
  EXPECT_EQ(describe(**first), "SyncComplete { total: 2, failed: [] }");
  // Nothing was planned, read, deleted or uploaded for the refused ones (the
  // first sync's uploads only look up the record of each slot they wrote).
  for (const auto& call : storage->calls()) EXPECT_EQ(call, "get_by_position");
  EXPECT_TRUE(templates->calls().empty()) << ::testing::PrintToString(templates->calls());
  EXPECT_TRUE(resolver->calls().empty());
  // Two uploads and nothing else: no audit and no delete reached the reader.
  EXPECT_EQ(commands(), std::vector<DeviceCommand>(2, DeviceCommand::SetTemplate));
  EXPECT_EQ(storage->size(), 1u);
  // Once it is done a new sync starts normally.
  EXPECT_EQ(describe(ask(req::SyncTemplates{entries_for({{3, "c"}})})), "SyncComplete { total: 1, failed: [] }");
}

// A caller that asks again as soon as it has its answer.
asio::awaitable<void> keep_asking(DispatcherHandle* handle, Request request, int times, std::shared_ptr<int> answered) {
  // Each round sends its own copy, because the request is moved into the call. The counter goes up
  // whatever the answer is, and it is shared because the coroutine runs detached from the test.
  for (int i = 0; i < times; ++i) {
    auto copy = request;
    (void)co_await handle->request(std::move(copy));
    ++*answered;
  }
}

TEST_F(DispatcherTest, UploadsWaitWhileRequestsKeepArriving) {
  close_gate_on(DeviceCommand::UsbInternalCheck);
  start();
  auto busy = spawn_request(req::Ping{});
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::UsbInternalCheck) == 1; }));
  // Queued before the two callers start, and still served after them, so it is not the order of
  // arrival that decides.
  auto sync = spawn_request(req::SyncTemplates{entries_for({{1, "a"}, {2, "b"}, {3, "c"}})});
  // Two callers that each ask again when answered: while both are at it the
  // queue is never empty between two turns.
  auto answered = std::make_shared<int>(0);
  asio::co_spawn(io, keep_asking(&*handle, req::EnrollCount{}, 6, answered), asio::detached);
  asio::co_spawn(io, keep_asking(&*handle, req::SetLed{true}, 6, answered), asio::detached);
  open_gate();
  // Two callers with six requests each make 12 answers. Waiting for them as well as for the sync
  // makes sure the command list is complete.
  ASSERT_TRUE(run_until([&] { return sync->has_value() && *answered == 12; }));
  EXPECT_EQ(describe(**sync), "SyncComplete { total: 3, failed: [] }");
  const auto order = commands();
  const auto first_upload = std::find(order.begin(), order.end(), DeviceCommand::SetTemplate);
  ASSERT_NE(first_upload, order.end());
  // All requests of both callers come before the first upload: an upload gets its turn when the
  // queue is empty, so steady traffic can hold a sync back for as long as it lasts.
  EXPECT_EQ(std::count(order.begin(), first_upload, DeviceCommand::EnrollCount), 6);
  EXPECT_EQ(std::count(order.begin(), first_upload, DeviceCommand::CmosLed), 6);
  EXPECT_EQ(std::count(first_upload, order.end(), DeviceCommand::SetTemplate), 3);
}

TEST_F(DispatcherTest, RequestsGoBetweenUploads) {
  // Here the gate stops the first upload itself, so the Ping arrives while the sync is under way.
  close_gate_on(DeviceCommand::SetTemplate);
  start();
  auto sync = spawn_request(req::SyncTemplates{entries_for({{1, "a"}, {2, "b"}, {3, "c"}})});
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::SetTemplate) == 1; }));
  auto ping = spawn_request(req::Ping{});
  open_gate();
  ASSERT_TRUE(run_until([&] { return sync->has_value(); }));
  EXPECT_EQ(describe(**ping), "Pong");
  // The Ping is served right after the upload that was running and ahead of the two that remain,
  // so a request waits for one upload at most and not for the whole sync.
  EXPECT_EQ(commands(), (std::vector<DeviceCommand>{DeviceCommand::Open, DeviceCommand::SetTemplate,
                                                    DeviceCommand::UsbInternalCheck, DeviceCommand::SetTemplate,
                                                    DeviceCommand::SetTemplate}));
}

// ---- events ---------------------------------------------------------------------------

TEST_F(DispatcherTest, SubscriberThatReadsNothingMissesTheOldestOfSixtyFiveEvents) {
  start();
  std::vector<SyncEntry> entries;
  for (SlotPosition slot = 0; slot < 64; ++slot) {
    entries.push_back({slot, reader_sim::Simulator::template_for("f" + std::to_string(slot))});
  }
  // The answered Ping shows that start-up is over and DeviceConnected was sent, so the next
  // subscriber's buffer starts empty.
  EXPECT_EQ(describe(ask(req::Ping{})), "Pong");
  auto idle = handle->subscribe();  // after DeviceConnected
  auto answer = ask(req::SyncTemplates{std::move(entries)});
  EXPECT_EQ(describe(answer), "SyncComplete { total: 64, failed: [] }");
  // Subscribes after the last progress event of the sync and must therefore have nothing to read.
  auto late = handle->subscribe();

  // 65 progress events (done 0 to 64) for a receiver with room for 64.
  auto first = idle.try_receive();
  ASSERT_TRUE(first.has_value());
  // The event with done 0 was pushed out by the 65th. The receiver first learns that 1 was missed
  // and then reads done 1 to 64 without a gap.
  EXPECT_EQ(std::get<support::Lagged>(*first).missed, 1u);
  for (std::uint64_t done = 1; done <= 64; ++done) {
    auto next = idle.try_receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(debug_string(std::get<DispatcherEvent>(*next)), progress(done, 64));
  }
  EXPECT_FALSE(idle.try_receive().has_value());
  // A late subscriber sees none of what was sent before it subscribed.
  EXPECT_FALSE(late.try_receive().has_value());
  EXPECT_EQ(describe(ask(req::SyncTemplates{entries_for({{100, "x"}})})), "SyncComplete { total: 1, failed: [] }");
  auto next = late.try_receive();
  ASSERT_TRUE(next.has_value());
  // The first thing the late subscriber reads is the start of the second sync, which shows that
  // its subscription works and was merely empty before.
  EXPECT_EQ(debug_string(std::get<DispatcherEvent>(*next)), progress(0, 1));
}

}  // namespace
}  // namespace whorlnode::dispatcher::testing
