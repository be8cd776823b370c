// The short requests, each against a fresh reader and fresh stores.

#include "dispatcher_fixture.hpp"

namespace whorlnode::dispatcher::testing {
namespace {

using NackKind = protocol::NackCode::Kind;

// What a case may arrange and inspect.
struct Env {
  // References to parts owned by the fixture, so an Env must not outlive the test that made it.
  reader_sim::Simulator& sim;
  FakeStorage& storage;
  const log::Capture& logs;

  std::vector<std::string> field_values(std::string_view message, std::string_view field) const {
    return whorlnode::testing::field_values(logs, message, field);
  }
};

// One row: prepare the stores and the reader, send one request, then compare the reply, the exact
// reader commands and the state left behind.
struct SimpleCase {
  const char* name;
  // May be null when the row needs nothing beyond a fresh reader and empty stores.
  std::function<void(Env&)> arrange;
  Request request;
  // An empty string means that the reader's NACK is expected: the reply must then be a Driver
  // error that is not a transport failure, and its full text is not compared.
  std::string answer;  // debug form of the reply, or "error: " + the error's text
  // Compared as a whole, in order and with parameters. An empty list states that the request must
  // not reach the reader.
  std::vector<reader_sim::LoggedCommand> sent;  // reader commands after the start-up Open
  // May be null. It runs after the reply and the commands were compared, for effects that neither
  // of them shows.
  std::function<void(Env&)> check;
};

const Bytes kLeft = reader_sim::Simulator::template_for("left");
const Bytes kRight = reader_sim::Simulator::template_for("right");

// Reader and storage agree on both slots, and the records have no cached template. Rows that need
// the two to disagree arrange them one by one.
void enrolled_left_and_right(Env& t) {
  t.sim.set_slot(4, kLeft);
  t.sim.set_slot(9, kRight);
  t.storage.put({"alice", 4, std::nullopt});
  t.storage.put({"bob", 9, std::nullopt});
}

std::vector<SimpleCase> simple_cases() {
  using C = DeviceCommand;
  const std::string nack_text = "error: driver: ";
  return {
      {"ping", nullptr, req::Ping{}, "Pong", {{C::UsbInternalCheck, 0}}, nullptr},
      {"ping_nacked",
       [](Env& t) { t.sim.nack_next(C::UsbInternalCheck, {NackKind::DevErr, 0}); },
       req::Ping{}, "", {{C::UsbInternalCheck, 0}}, nullptr},
      {"enroll_count", enrolled_left_and_right, req::EnrollCount{}, "EnrollCount(2)", {{C::EnrollCount, 0}}, nullptr},
      {"led_on", nullptr, req::SetLed{true}, "Ok", {{C::CmosLed, 1}},
       [](Env& t) { EXPECT_TRUE(t.sim.led_on()); }},
      {"led_off", nullptr, req::SetLed{false}, "Ok", {{C::CmosLed, 0}}, [](Env& t) { EXPECT_FALSE(t.sim.led_on()); }},
      {"security_level_5", nullptr, req::SetSecurityLevel{5}, "Ok", {{C::SetSecurityLevel, 5}},
       [](Env& t) { EXPECT_EQ(t.sim.security_level(), 5u); }},
      {"security_level_6", nullptr, req::SetSecurityLevel{6}, "error: security level must be 1..=5, got 6", {},
       nullptr},
      {"security_level_0", nullptr, req::SetSecurityLevel{0}, "error: security level must be 1..=5, got 0", {},
       nullptr},
      {"get_template", enrolled_left_and_right, req::GetTemplate{9}, "Template { position: 9, bytes: [498 bytes] }",
       {{C::GetTemplate, 9}}, nullptr},
      {"get_template_of_empty_slot", nullptr, req::GetTemplate{7}, "", {{C::GetTemplate, 7}}, nullptr},
      {"find_free_slot_gap",
       [](Env& t) {
         // Slots 0, 1 and 2 are taken and 5 lies beyond the gap, so the lowest free slot is 3, not
         // the one after the highest.
         for (SlotPosition s : {0, 1, 2, 5}) t.storage.put({"u" + std::to_string(s), s, std::nullopt});
       },
       req::FindFreeSlot{}, "FreeSlot(Some(3))", {}, nullptr},
      {"find_free_slot_full",
       [](Env& t) {
         // A full reader is a normal answer here, FreeSlot(None), whereas an enrollment that finds
         // no slot gets an error.
         for (std::uint32_t s = 0; s < kSlotCount; ++s) {
           t.storage.put({"u" + std::to_string(s), static_cast<SlotPosition>(s), std::nullopt});
         }
       },
       req::FindFreeSlot{}, "FreeSlot(None)", {}, nullptr},
      {"find_free_slot_storage_fault", [](Env& t) { t.storage.fail_next(1, "find_free_slot"); },
       req::FindFreeSlot{}, "error: storage: backend error: injected storage fault", {}, nullptr},
      {"delete_by_position", enrolled_left_and_right, req::DeleteByPosition{4}, "Ok", {{C::DeleteId, 4}},
       [](Env& t) {
         EXPECT_FALSE(t.sim.slot(4).has_value());
         EXPECT_FALSE(t.storage.at(4).has_value());
         EXPECT_TRUE(t.storage.at(9).has_value());
         // The template was really there, so the path for a slot that is already empty must not
         // have been taken.
         EXPECT_FALSE(t.logs.contains("device reports slot not in use; clearing storage anyway"));
       }},
      {"delete_by_position_not_on_reader",
       [](Env& t) { t.storage.put({"carol", 6, std::nullopt}); },
       req::DeleteByPosition{6}, "Ok", {{C::DeleteId, 6}},
       [](Env& t) {
         // The record goes even though the reader had nothing to delete. Otherwise a stale record
         // would hold slot 6 and could not be removed by this request.
         EXPECT_FALSE(t.storage.at(6).has_value());
         EXPECT_EQ(t.field_values("device reports slot not in use; clearing storage anyway", "position"),
                   std::vector<std::string>{"6"});
       }},
      {"delete_by_position_other_nack",
       [](Env& t) {
         enrolled_left_and_right(t);
         // A different NACK leaves open whether the template is gone, so the record must stay and
         // keep the slot marked as taken.
         t.sim.nack_next(C::DeleteId, {NackKind::DevErr, 0});
       },
       req::DeleteByPosition{4}, "", {{C::DeleteId, 4}},
       [](Env& t) { EXPECT_TRUE(t.storage.at(4).has_value()); }},
      {"delete_by_position_storage_fault",
       [](Env& t) {
         enrolled_left_and_right(t);
         // The reader is asked first and the storage second, so this fault comes after the
         // template was deleted. The caller gets the storage error although DeleteId was sent.
         t.storage.fail_next(1, "delete_by_position");
       },
       req::DeleteByPosition{4}, "error: storage: backend error: injected storage fault", {{C::DeleteId, 4}},
       nullptr},
      {"delete_by_user", enrolled_left_and_right, req::DeleteByUser{"bob"}, "Ok", {{C::DeleteId, 9}},
       [](Env& t) {
         // The user is first turned into a slot through storage, bob to 9, and alice's slot 4 must
         // not be touched.
         EXPECT_FALSE(t.sim.slot(9).has_value());
         EXPECT_FALSE(t.storage.at(9).has_value());
         EXPECT_TRUE(t.sim.slot(4).has_value());
       }},
      {"delete_by_unknown_user", enrolled_left_and_right, req::DeleteByUser{"mallory"},
       "error: unknown user or position", {}, nullptr},
      {"delete_all", enrolled_left_and_right, req::DeleteAll{}, "Ok", {{C::DeleteAll, 0}},
       [](Env& t) {
         EXPECT_EQ(t.sim.enrolled_count(), 0u);
         EXPECT_EQ(t.storage.size(), 0u);
       }},
      {"delete_all_on_empty_reader",
       [](Env& t) {
         // Storage has two records and the reader has no template, so the reader refuses
         // DeleteAll, and the records are cleared all the same.
         t.storage.put({"alice", 4, std::nullopt});
         t.storage.put({"bob", 9, std::nullopt});
       },
       req::DeleteAll{}, "Ok", {{C::DeleteAll, 0}},
       [](Env& t) {
         EXPECT_EQ(t.storage.size(), 0u);
         // The line is logged once for the whole request, not once for each of the two records.
         EXPECT_EQ(t.logs.find("device reports no templates; clearing storage anyway").size(), 1u);
       }},
      {"delete_all_reader_refuses",
       [](Env& t) {
         enrolled_left_and_right(t);
         t.sim.nack_next(C::DeleteAll, {NackKind::DevErr, 0});
       },
       req::DeleteAll{}, "", {{C::DeleteAll, 0}},
       [](Env& t) {
         EXPECT_EQ(t.storage.size(), 2u);
         // Stronger than the size check: the storage was not even asked. This holds because the
         // test clears the recorded calls after start-up.
         EXPECT_TRUE(t.storage.calls().empty());
       }},
      {"delete_all_storage_fault_midway",
       [](Env& t) {
         enrolled_left_and_right(t);
         // Carol is in storage and not on the reader, which gives three records to clear. The
         // fault hits the first removal, as the records are deleted one by one.
         t.storage.put({"carol", 12, std::nullopt});
         t.storage.fail_next(1, "delete_by_position");
       },
       req::DeleteAll{}, "error: storage: backend error: injected storage fault", {{C::DeleteAll, 0}},
       [](Env& t) {
         // The first record's removal failed; the rest are left as they were.
         EXPECT_EQ(t.storage.size(), 3u);
         // The reader was cleared before the storage loop began, so the two disagree after this
         // error: no templates and three records.
         EXPECT_EQ(t.sim.enrolled_count(), 0u);
       }},
  };
}

class SimpleOperation : public DispatcherTest, public ::testing::WithParamInterface<SimpleCase> {};

TEST_P(SimpleOperation, AnswersAndReaderCommands) {
  const auto& c = GetParam();
  Env env{sim, *storage, logs};
  // Done before start(), so the dispatcher comes up on the arranged state. An armed NACK survives
  // the start-up because it waits for its own command and not for Open.
  if (c.arrange) c.arrange(env);
  start();
  // Open has to be in the log before it is cleared. Without the wait it could arrive after the
  // clearing and turn up among the commands of the request.
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::Open) == 1; }));
  sim.clear_command_log();
  // Drops the calls made while arranging and starting, so that a row can check what its own
  // request did.
  storage->clear_calls();
  const auto answer = ask(c.request);
  if (c.answer.empty()) {
    // A NACK from the reader: a Driver error that is not a transport failure.
    ASSERT_FALSE(answer.has_value()) << describe(answer);
    EXPECT_EQ(answer.error().kind, DispatcherError::Kind::Driver);
    EXPECT_TRUE(answer.error().message().starts_with("driver: ")) << answer.error().message();
    EXPECT_FALSE(answer.error().is_transport_failure());
  } else {
    EXPECT_EQ(describe(answer), c.answer);
  }
  EXPECT_EQ(sim.command_log(), c.sent);
  if (c.check) c.check(env);
}

INSTANTIATE_TEST_SUITE_P(Table, SimpleOperation, ::testing::ValuesIn(simple_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, TemplateReadBackIsTheReadersBytes) {
  sim.set_slot(3, kLeft);
  start();
  auto answer = ask(req::GetTemplate{3});
  ASSERT_TRUE(answer.has_value()) << describe(answer);
  // The reply is a variant; get_if gives null for another reply type, and the check after it stops
  // the test before the pointer is used.
  auto* tpl = std::get_if<reply::Template>(&*answer);
  ASSERT_NE(tpl, nullptr);
  EXPECT_EQ(tpl->position, 3);
  EXPECT_EQ(tpl->bytes, kLeft);
}

TEST_F(DispatcherTest, SilentReaderPingIsATransportFailure) {
  // Has to be set before start(), and keeps the test from waiting for the normal timeout.
  transport_timing.io_timeout = kShortIoTimeout;
  start();
  // The reader must have answered Open before it goes silent, so that the Ping is the first
  // exchange to fail and the error count is 1.
  ASSERT_TRUE(run_until([&] { return sim.count(DeviceCommand::Open) == 1; }));
  sim.set_silent(true);
  auto answer = ask(req::Ping{});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is_transport_failure());
  EXPECT_EQ(field_values("consecutive transport error", "count"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace whorlnode::dispatcher::testing
