// The simulated reader's behaviour, command by command, through the real
// transport: the contract other tests rely on.

#include <functional>

#include <gtest/gtest.h>

#include "support/sim_fixture.hpp"

namespace whorlnode::reader_sim {
namespace {

using namespace std::chrono_literals;
using protocol::DeviceCommand;
using Kind = protocol::NackCode::Kind;

// One exchange with the reader. An empty `before` leaves the finger as the previous row left it,
// and `ack` is looked at only when `nack` is empty.
struct Step {
  std::function<void(Simulator&)> before;  // optional finger action
  DeviceCommand command;
  std::uint32_t parameter;
  std::optional<Kind> nack;          // expected NACK, or an ACK when empty
  std::optional<std::uint32_t> ack;  // expected ACK parameter, when it matters
};

void press(Simulator& s, const char* finger) { s.press(finger); }

class SimModelTest : public testing::SimFixture {};

// The rows form one long session on one simulator: an empty database, an enrollment at position 7,
// matches and mismatches against it, then its deletion. Each row relies on the state left by those
// before it, so moving or adding one can change later answers.
TEST_F(SimModelTest, EnrollIdentifyVerifyDelete) {
  auto alice = [](Simulator& s) { press(s, "alice"); };
  auto bob = [](Simulator& s) { press(s, "bob"); };
  auto lift = [](Simulator& s) { s.lift(); };
  // IsPressFinger answers 0 for a finger and 1 for none. Position 3000 is refused, and of the
  // levels tried 5 is taken while 0 and 6 are not. A refused step does not end the enrollment:
  // after EnrollStart(7), Enroll2 gives TurnErr and Enroll1 gives BadFinger, yet Enroll1 passes
  // once an image is captured. Enroll3 follows a new capture with no lift in between, so the
  // capture is what counts. An enrollment step uses up its image, while one capture serves both
  // Identify and Verify.
  const Step steps[] = {
      {{}, DeviceCommand::Open, 0, {}, 0},
      {{}, DeviceCommand::UsbInternalCheck, 0, {}, {}},
      {{}, DeviceCommand::EnrollCount, 0, {}, 0},
      {{}, DeviceCommand::Identify, 0, Kind::DbIsEmpty, {}},
      {{}, DeviceCommand::DeleteAll, 0, Kind::DbIsEmpty, {}},
      {{}, DeviceCommand::IsPressFinger, 0, {}, 1},
      {{}, DeviceCommand::Capture, 1, Kind::FingerIsNotPressed, {}},
      {alice, DeviceCommand::IsPressFinger, 0, {}, 0},
      {{}, DeviceCommand::EnrollStart, 3000, Kind::InvalidPos, {}},
      {{}, DeviceCommand::EnrollStart, 7, {}, {}},
      {{}, DeviceCommand::Enroll2, 0, Kind::TurnErr, {}},
      {{}, DeviceCommand::Enroll1, 0, Kind::BadFinger, {}},  // nothing captured yet
      {{}, DeviceCommand::Capture, 1, {}, {}},
      {{}, DeviceCommand::Enroll1, 0, {}, {}},
      {{}, DeviceCommand::Enroll2, 0, Kind::BadFinger, {}},  // each step needs its own capture
      {lift, DeviceCommand::IsPressFinger, 0, {}, 1},
      {alice, DeviceCommand::Capture, 1, {}, {}},
      {{}, DeviceCommand::Enroll2, 0, {}, {}},
      {{}, DeviceCommand::Capture, 1, {}, {}},
      {{}, DeviceCommand::Enroll3, 0, {}, {}},
      {{}, DeviceCommand::CheckEnrolled, 7, {}, {}},
      {{}, DeviceCommand::CheckEnrolled, 8, Kind::IsNotUsed, {}},
      {{}, DeviceCommand::CheckEnrolled, 3000, Kind::InvalidPos, {}},
      {{}, DeviceCommand::EnrollCount, 0, {}, 1},
      {{}, DeviceCommand::EnrollStart, 7, Kind::IsAlreadyUsed, {}},
      {{}, DeviceCommand::Capture, 0, {}, {}},
      {{}, DeviceCommand::Identify, 0, {}, 7},
      {{}, DeviceCommand::Verify, 7, {}, {}},
      {{}, DeviceCommand::Verify, 8, Kind::IsNotUsed, {}},
      {{}, DeviceCommand::Verify, 3000, Kind::InvalidPos, {}},
      {bob, DeviceCommand::Capture, 0, {}, {}},
      {{}, DeviceCommand::Identify, 0, Kind::IdentifyFailed, {}},
      {{}, DeviceCommand::Verify, 7, Kind::VerifyFailed, {}},
      {{}, DeviceCommand::GetTemplate, 8, Kind::IsNotUsed, {}},
      {{}, DeviceCommand::SetSecurityLevel, 5, {}, {}},
      {{}, DeviceCommand::GetSecurityLevel, 0, {}, 5},
      {{}, DeviceCommand::SetSecurityLevel, 6, Kind::InvalidParam, {}},
      {{}, DeviceCommand::SetSecurityLevel, 0, Kind::InvalidParam, {}},
      {{}, DeviceCommand::CmosLed, 1, {}, {}},
      {{}, DeviceCommand::ChangeBaudrate, 14400, Kind::InvalidBaudrate, {}},
      {{}, static_cast<DeviceCommand>(0x05), 0, Kind::InvalidParam, {}},
      {{}, DeviceCommand::DeleteId, 7, {}, {}},
      {{}, DeviceCommand::DeleteId, 7, Kind::IsNotUsed, {}},
      {{}, DeviceCommand::EnrollCount, 0, {}, 0},
      {{}, DeviceCommand::Close, 0, {}, {}},
  };
  auto transport = make_transport({500ms});
  int index = 0;
  for (const auto& step : steps) {
    // Names the row in any failure inside the loop; the index counts from 0, so "step 0" is Open.
    SCOPED_TRACE(::testing::Message() << "step " << index++ << ": " << protocol::command_name(step.command) << "("
                                      << step.parameter << ")");
    if (step.before) step.before(sim);
    auto answer = run(transport.exchange(step.command, step.parameter));
    if (step.nack) {
      // The ASSERTs stop at the first row that goes wrong, because the rows after it would fail
      // only for lack of its effect.
      ASSERT_FALSE(answer);
      // A timeout or a protocol error also leaves `answer` without a value, so the kind is checked
      // before the NACK code is read.
      ASSERT_EQ(answer.error().kind, driver::DriverError::Kind::Nack) << answer.error().message();
      EXPECT_EQ(answer.error().nack.kind, *step.nack) << answer.error().message();
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      if (step.ack) {
        EXPECT_EQ(answer->parameter, *step.ack);
      }
    }
  }
  // The light stays on through Close, and the refused levels 6 and 0 left the 5 in place.
  EXPECT_TRUE(sim.led_on());
  EXPECT_EQ(sim.security_level(), 5u);
  EXPECT_EQ(sim.enrolled_count(), 0u);
  // The log also holds the refused commands and the unknown code 0x05. One entry per row shows too
  // that the transport repeated none of them.
  EXPECT_EQ(sim.command_log().size(), std::size(steps));
}

// The first two steps see alice and the third sees bob. Bob's capture is acknowledged like the
// others, and the mismatch is reported by Enroll3.
TEST_F(SimModelTest, EnrollmentOfTwoDifferentFingersFails) {
  auto transport = make_transport({500ms});
  ASSERT_TRUE(run(transport.exchange(DeviceCommand::EnrollStart, 1)));
  for (auto [finger, step] : {std::pair{"alice", DeviceCommand::Enroll1}, std::pair{"alice", DeviceCommand::Enroll2},
                              std::pair{"bob", DeviceCommand::Enroll3}}) {
    // A press replaces the finger already on the sensor, so no lift is needed.
    sim.press(finger);
    ASSERT_TRUE(run(transport.exchange(DeviceCommand::Capture, 1)));
    auto answer = run(transport.exchange(step, 0));
    if (step != DeviceCommand::Enroll3) {
      ASSERT_TRUE(answer);
    } else {
      // `!answer` comes first because error() may be read only when there is no value.
      EXPECT_TRUE(!answer && answer.error().is_nack(Kind::EnrollFailed));
    }
  }
  EXPECT_FALSE(sim.slot(1));
}

TEST_F(SimModelTest, HookScriptsTheFingerBetweenCommands) {
  // A finger that lifts as soon as it has been captured.
  sim.on_command([this](DeviceCommand command, std::uint32_t) {
    if (command == DeviceCommand::Capture) sim.lift();
  });
  sim.press("carol");
  auto transport = make_transport({500ms});
  ASSERT_TRUE(run(transport.exchange(DeviceCommand::Capture, 0)));
  auto after = run(transport.exchange(DeviceCommand::IsPressFinger, 0));
  ASSERT_TRUE(after);
  EXPECT_NE(after->parameter, 0u);
}

// A template depends on the name alone, so a slot filled with template_for("alice") matches a
// later press of "alice". One changed letter gives another template, and even an empty name gives
// one of full length.
TEST_F(SimModelTest, TemplatesFollowTheFingerName) {
  EXPECT_EQ(Simulator::template_for("alice"), Simulator::template_for("alice"));
  EXPECT_NE(Simulator::template_for("alice"), Simulator::template_for("alicf"));
  EXPECT_EQ(Simulator::template_for("").size(), kTemplateLen);
}


// An armed fault hits exactly the Nth command of its kind (or of any kind),
// has no effect on the module, and fires once.
struct FaultCase {
  const char* name;
  // Empty means that commands of every kind are counted.
  std::optional<DeviceCommand> kind;
  Fault fault;
  const char* error;  // what the transport reports for the hit command
};
// A failing row names itself rather than printing its bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// Inside this namespace `testing` is whorlnode::testing, so GoogleTest's own names need the
// leading `::`. WithParamInterface only adds GetParam; the simulator comes from SimFixture.
class ArmedFaults : public testing::SimFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ArmedFaults, HitTheNthCommandOnlyAndChangeNothing) {
  const auto& c = GetParam();
  auto transport = make_transport({200ms});
  // Commands 1 and 3 of the kind (or overall) pass; the second DeleteId meets the fault.
  sim.set_slot(1, Simulator::template_for("a"));
  // Slots are filled directly, not by commands, so this does not advance the fault's count.
  sim.set_slot(2, Simulator::template_for("b"));
  sim.set_slot(3, Simulator::template_for("c"));
  // Counting starts here, and only DeleteId is sent afterwards, so the second command overall is
  // also the second DeleteId and all the rows hit the same one. An Open sent first would make the
  // any-kind row hit DeleteId(1) instead.
  sim.fail_nth(c.kind, 2, c.fault);

  ASSERT_TRUE(run(transport.exchange(DeviceCommand::DeleteId, 1)));
  auto hit = run(transport.exchange(DeviceCommand::DeleteId, 2));
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error().message(), c.error);
  EXPECT_TRUE(sim.slot(2)) << "a fault has no effect";
  EXPECT_EQ(sim.armed_faults(), 0u);
  auto after = run(transport.exchange(DeviceCommand::DeleteId, 3));
  EXPECT_TRUE(after) << after.error().message();
  // Of the three slots, 1 and 3 were deleted and 2 survived the fault.
  EXPECT_EQ(sim.enrolled_count(), 1u);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores. The garbage row fails at offset 0 because its first byte is 0x00 instead
// of 0x55.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ArmedFaults,
    ::testing::Values(
        FaultCase{"nack_of_that_kind", DeviceCommand::DeleteId, Fault::nack_with({Kind::DevErr, 0}),
                  "device NACK for DeleteId: DevErr"},
        FaultCase{"silence_of_any_kind", std::nullopt, Fault::silence(), "driver operation timed out"},
        FaultCase{"garbage_of_that_kind", DeviceCommand::DeleteId, Fault::garbage_bytes(Bytes(12, 0x00)),
                  "protocol error: bad start code at offset 0: expected 0x55, got 0x00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimModelTest, FaultOfOneKindLetsOtherKindsPass) {
  auto transport = make_transport({200ms});
  sim.fail_nth(DeviceCommand::CmosLed, 1, Fault::silence());
  ASSERT_TRUE(run(transport.exchange(DeviceCommand::Open, 0)));
  ASSERT_TRUE(run(transport.exchange(DeviceCommand::EnrollCount, 0)));
  // Open and EnrollCount did not count towards the first CmosLed, so the fault is still waiting.
  EXPECT_EQ(sim.armed_faults(), 1u);
  EXPECT_FALSE(run(transport.exchange(DeviceCommand::CmosLed, 1)));
  // Silence means that the command was not carried out at all, not merely that its answer got
  // lost.
  EXPECT_FALSE(sim.led_on());
}

}  // namespace
}  // namespace whorlnode::reader_sim
