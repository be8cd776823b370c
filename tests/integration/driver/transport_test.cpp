// The serial transport against the reader simulator over a real pseudo-terminal.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver/transport.hpp"
#include "protocol/packet.hpp"
#include "support/sim_fixture.hpp"
#include "support/test_helpers.hpp"
#include "support/log.hpp"

namespace whorlnode::driver {
namespace {

using namespace std::chrono_literals;
using protocol::DeviceCommand;
using protocol::NackCode;
using Kind = NackCode::Kind;
using testing::SimFixture;
using testing::input_pending;
using testing::poll_until;

// Read deadline. The simulator answers at once unless told otherwise, so 150 ms is ample for a
// good exchange and keeps the timeout tests quick. LateAnswerIsNotTakenForTheNextCommandsAnswer
// relies on it staying well below its 400 ms answer delay.
constexpr TransportTiming kShort{std::chrono::milliseconds(150)};

class TransportTest : public SimFixture {};

// A zero parameter means a finger is on the sensor, a non-zero one that there is none. A lifted
// finger is therefore still a successful exchange, told apart only by the parameter.
TEST_F(TransportTest, ExchangeReturnsTheAckAndLogsBothLines) {
  log::Capture capture;
  auto transport = make_transport();
  sim.press("alice");
  auto pressed = run(transport.exchange(DeviceCommand::IsPressFinger, 0));
  ASSERT_TRUE(pressed) << pressed.error().message();
  EXPECT_EQ(pressed->code, protocol::ResponseCode::Ack);
  EXPECT_EQ(pressed->parameter, 0u);

  sim.lift();
  auto lifted = run(transport.exchange(DeviceCommand::IsPressFinger, 0));
  ASSERT_TRUE(lifted);
  EXPECT_NE(lifted->parameter, 0u);

  // Both exchanges ran under the one capture, so each message is found twice, and index 0 belongs
  // to the pressed finger.
  auto sent = capture.find("sending command");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].level, log::Level::trace);
  EXPECT_EQ(sent[0].target, "whorlnode::driver::transport");
  EXPECT_EQ(sent[0].field("command"), "IsPressFinger");
  EXPECT_EQ(sent[0].field("parameter"), "0");
  auto got = capture.find("got response");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, log::Level::debug);
  EXPECT_EQ(got[0].field("command"), "IsPressFinger");
  EXPECT_EQ(got[0].field("response.code"), "Ack");
  EXPECT_EQ(got[0].field("response.parameter"), "0");

  ASSERT_EQ(sim.command_log().size(), 2u);
  EXPECT_EQ(sim.command_log()[0], (reader_sim::LoggedCommand{DeviceCommand::IsPressFinger, 0}));
}

// A NACK is an answer: it is logged as a response and does not count as a transport failure.
// Still, exchange returns it as an error, carrying the command and the decoded code.
TEST_F(TransportTest, NacksComeBackAsNackErrorsAndAreLogged) {
  struct Case {
    const char* name;
    DeviceCommand command;
    std::uint32_t parameter;
    NackCode expected;
    const char* text;
  };
  // Slot 12 has to be occupied for the EnrollStart case to be refused, while slot 5 stays empty
  // for CheckEnrolled.
  sim.set_slot(12, reader_sim::Simulator::template_for("bob"));
  sim.press("bob");
  const Case cases[] = {
      {"empty slot", DeviceCommand::CheckEnrolled, 5, {Kind::IsNotUsed, 0}, "device NACK for CheckEnrolled: IsNotUsed"},
      {"slot out of range", DeviceCommand::Verify, 3000, {Kind::InvalidPos, 0}, "device NACK for Verify: InvalidPos"},
      {"unknown to the module", DeviceCommand::ModuleInfo, 0, {Kind::InvalidParam, 0},
       "device NACK for ModuleInfo: InvalidParam"},
      {"bad rate", DeviceCommand::ChangeBaudrate, 12345, {Kind::InvalidBaudrate, 0},
       "device NACK for ChangeBaudrate: InvalidBaudrate"},
      {"slot already used", DeviceCommand::EnrollStart, 12, {Kind::IsAlreadyUsed, 0},
       "device NACK for EnrollStart: IsAlreadyUsed"},
  };
  log::Capture capture;
  auto transport = make_transport(kShort);
  // All cases share one transport, so each NACK must also leave the line in step for the next
  // command.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = run(transport.exchange(c.command, c.parameter));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, DriverError::Kind::Nack);
    EXPECT_EQ(answer.error().command, c.command);
    EXPECT_EQ(answer.error().nack.kind, c.expected.kind);
    EXPECT_EQ(answer.error().message(), c.text);
    EXPECT_FALSE(answer.error().is_transport_failure());
  }
  auto got = capture.find("got response");
  ASSERT_EQ(got.size(), std::size(cases));
  EXPECT_EQ(got[0].field("response.code"), "Nack");
  // The log keeps the raw parameter in decimal: 0x1004 appears as 4100, which the error of the
  // first case reports as IsNotUsed.
  EXPECT_EQ(got[0].field("response.parameter"), std::to_string(0x1004));
}

// The finger matches slot 12, but the module says so only at the third step. The error names 12,
// the slot that holds the finger, not 40, the slot being enrolled.
TEST_F(TransportTest, DuplicateFingerAtLastEnrollStepNamesTheSlot) {
  sim.set_slot(12, reader_sim::Simulator::template_for("bob"));
  sim.press("bob");
  auto transport = make_transport(kShort);
  ASSERT_TRUE(run(transport.exchange(DeviceCommand::EnrollStart, 40)));
  // The first two steps accept even a duplicate finger. Asserting each one keeps an early refusal
  // from being mistaken for the one under test.
  for (auto step : {DeviceCommand::Enroll1, DeviceCommand::Enroll2}) {
    ASSERT_TRUE(run(transport.exchange(DeviceCommand::Capture, 1)));
    ASSERT_TRUE(run(transport.exchange(step, 0)));
  }
  ASSERT_TRUE(run(transport.exchange(DeviceCommand::Capture, 1)));
  auto last = run(transport.exchange(DeviceCommand::Enroll3, 0));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "device NACK for Enroll3: DuplicatedId(12)");
  EXPECT_FALSE(sim.slot(40));
}

// nack_next arms a single refusal, which the first Open uses up. The second goes through on the
// same transport, so a NACK does not call for reopening the port.
TEST_F(TransportTest, InjectedNackIsReturnedOnceThenTheModuleAnswersNormally) {
  sim.nack_next(DeviceCommand::Open, NackCode{Kind::DevErr, 0});
  auto transport = make_transport(kShort);
  auto first = run(transport.exchange(DeviceCommand::Open, 0));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "device NACK for Open: DevErr");
  EXPECT_TRUE(run(transport.exchange(DeviceCommand::Open, 0)));
}

TEST_F(TransportTest, BadChecksumIsAProtocolError) {
  auto frame = protocol::encode_response(protocol::ResponseCode::Ack, 0);
  // The intact frame sums to 0x0130, stored low byte first, so byte 11 is the high byte, 0x01.
  // Flipping its lowest bit gives 0x00: the receiver reads 0x0030 but still computes 0x0130 from
  // the untouched bytes before it.
  frame[11] ^= 0x01;
  const Bytes bad(frame.begin(), frame.end());
  // The garbage must arrive after the command went out, so it is sent from
  // the simulator's own thread as the command arrives.
  sim.set_silent(true);
  // The handler stays with the simulator, which outlives this function's locals, so it holds its
  // own copy of the frame. With the normal answer silenced, the damaged frame is all there is to
  // read.
  sim.on_command([this, bad](DeviceCommand, std::uint32_t) { sim.send_garbage(bad); });
  log::Capture capture;
  auto transport = make_transport(kShort);
  auto answer = run(transport.exchange(DeviceCommand::Open, 0));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, DriverError::Kind::Protocol);
  EXPECT_EQ(answer.error().protocol.kind, protocol::ProtocolError::Kind::ChecksumMismatch);
  EXPECT_EQ(answer.error().message(), "protocol error: checksum mismatch: expected 0x0130, got 0x0030");
  // Bytes did arrive, so the line is alive: unlike Timeout and Io, a protocol error is no
  // transport failure.
  EXPECT_FALSE(answer.error().is_transport_failure());
  EXPECT_FALSE(capture.contains("got response"));
}

TEST_F(TransportTest, SilentReaderTimesOutWithoutAResponseLine) {
  sim.set_silent(true);
  log::Capture capture;
  auto transport = make_transport(kShort);
  auto answer = run(transport.exchange(DeviceCommand::UsbInternalCheck, 0));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, DriverError::Kind::Timeout);
  EXPECT_EQ(answer.error().message(), "driver operation timed out");
  EXPECT_TRUE(answer.error().is_transport_failure());
  EXPECT_TRUE(capture.contains("sending command"));
  EXPECT_FALSE(capture.contains("got response"));
  // One arrival shows that the transport gives up at the deadline instead of sending the command
  // again.
  EXPECT_EQ(sim.count(DeviceCommand::UsbInternalCheck), 1u);
}

// The first read gives up after 150 ms and the answer comes after 400 ms. A response holds only a
// code and a parameter, nothing that tells which command it answers, so the transport has to drop
// waiting input before it sends the next command.
TEST_F(TransportTest, LateAnswerIsNotTakenForTheNextCommandsAnswer) {
  // The late answer to CheckEnrolled is a NACK; taken for Open's answer it
  // would turn a healthy Open into a failure.
  sim.set_answer_delay(400ms);
  auto transport = make_transport(kShort);
  auto first = run(transport.exchange(DeviceCommand::CheckEnrolled, 7));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, DriverError::Kind::Timeout);
  ASSERT_TRUE(sim.wait_for_answers(1, 5s));  // the stale NACK now waits in the line

  // With the delay left on, the second exchange would run into its own 150 ms deadline.
  sim.set_answer_delay(0ms);
  auto second = run(transport.exchange(DeviceCommand::Open, 0));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->code, protocol::ResponseCode::Ack);
}

TEST_F(TransportTest, NoiseBeforeACommandIsDiscarded) {
  auto transport = make_transport(kShort);
  sim.send_garbage({0x00, 0x55, 0xAA, 0x13});
  // The noise must be waiting on the line before the command goes out.
  ASSERT_TRUE(poll_until([&] { return input_pending(sim.device_path()) >= 4; }, 2s));
  auto answer = run(transport.exchange(DeviceCommand::Open, 0));
  EXPECT_TRUE(answer) << answer.error().message();
}

// This test has a simulator of its own, so that it can be destroyed while the port is still open.
TEST_F(TransportTest, VanishedReaderIsAnIoError) {
  auto gone = std::make_unique<reader_sim::Simulator>();
  auto port = SerialPort::open(gone->device_path(), gone->baud());
  ASSERT_TRUE(port) << port.error();
  SerialTransport transport(io.get_executor(), std::move(*port), kShort);
  // The reader goes away only after the port was opened, so the failure comes from using the port,
  // not from opening it, and is reported as Io rather than as a timeout.
  gone.reset();
  auto answer = run(transport.exchange(DeviceCommand::Open, 0));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, DriverError::Kind::Io);
  EXPECT_TRUE(answer.error().message().starts_with("transport I/O error: ")) << answer.error().message();
  EXPECT_TRUE(answer.error().is_transport_failure());
}

// send_with_data makes two round trips: the command and its Ack, then the data packet and its
// answer. The parameter 0xFFFF0005 names slot 5 in its lower half, and 0xFFFF in the upper half
// turns off the duplicate check.
TEST_F(TransportTest, SendWithDataLoadsTheTemplate) {
  const auto tpl = reader_sim::Simulator::template_for("carol");
  log::Capture capture;
  auto transport = make_transport(kShort);
  auto sent = run(transport.send_with_data(DeviceCommand::SetTemplate, 0xFFFF0000u | 5u, tpl));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sim.slot(5), tpl);
  // One command packet and one data frame, so nothing was sent twice.
  EXPECT_EQ(sim.bytes_received(), protocol::kPacketLen + protocol::kTemplateFrameLen);

  auto data_lines = capture.find("sending data packet");
  ASSERT_EQ(data_lines.size(), 1u);
  EXPECT_EQ(data_lines[0].level, log::Level::trace);
  EXPECT_EQ(data_lines[0].field("command"), "SetTemplate");
  EXPECT_EQ(data_lines[0].field("len"), "498");
  EXPECT_EQ(capture.find("got response").size(), 1u);  // none for the data packet's answer

  // Identify now matches the loaded template.
  sim.press("carol");
  // Identify works on the last captured image, so a Capture has to come first.
  ASSERT_TRUE(run(transport.exchange(DeviceCommand::Capture, 0)));
  auto found = run(transport.exchange(DeviceCommand::Identify, 0));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parameter, 5u);
}

TEST_F(TransportTest, SendWithDataNackAtCommandStageSendsNoDataPacket) {
  sim.nack_next(DeviceCommand::SetTemplate, NackCode{Kind::InvalidPos, 0});
  log::Capture capture;
  auto transport = make_transport(kShort);
  auto sent = run(transport.send_with_data(DeviceCommand::SetTemplate, 0xFFFF0000u | 5u,
                                            reader_sim::Simulator::template_for("carol")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "device NACK for SetTemplate: InvalidPos");
  // The reader reads in order: once the next command has arrived, a data
  // packet sent after the NACK would have arrived before it.
  ASSERT_TRUE(run(transport.exchange(DeviceCommand::Open, 0)));
  // The two packets are the SetTemplate command and the Open. A data frame would add
  // kTemplateFrameLen bytes to the sum.
  EXPECT_EQ(sim.bytes_received(), 2 * protocol::kPacketLen);
  EXPECT_FALSE(capture.contains("sending data packet"));
  EXPECT_FALSE(sim.slot(5));
}

// The reader can compare the template only once it has received it, so this refusal answers the
// data packet, not the command. The caller gets the same kind of Nack error from either stage.
TEST_F(TransportTest, SendWithDataNackAfterTheDataPacket) {
  // Without the 0xFFFF upper half the module refuses a template it already holds.
  const auto tpl = reader_sim::Simulator::template_for("dave");
  sim.set_slot(3, tpl);
  auto transport = make_transport(kShort);
  // Parameter 9 has a zero upper half, which leaves the duplicate check on. The error names slot
  // 3, where the template already is, not the target slot 9.
  auto sent = run(transport.send_with_data(DeviceCommand::SetTemplate, 9, tpl));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, DriverError::Kind::Nack);
  EXPECT_EQ(sent.error().message(), "device NACK for SetTemplate: DuplicatedId(3)");
  EXPECT_FALSE(sim.slot(9));
}

TEST_F(TransportTest, ReceiveWithDataReturnsTheTemplate) {
  const auto tpl = reader_sim::Simulator::template_for("erin");
  sim.set_slot(2999, tpl);
  auto transport = make_transport(kShort);
  // Slot 2999 is the last valid one, as 3000 is refused with InvalidPos. The length passed in
  // covers the whole frame, while the result holds the device id and the template without the
  // framing.
  auto got = run(transport.receive_with_data(DeviceCommand::GetTemplate, 2999, protocol::kTemplateFrameLen));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, protocol::kDeviceId);
  EXPECT_EQ(got->second, tpl);

  // An empty slot is refused at the command stage, and the transport must then return without
  // waiting for a data packet. Waiting would end in a timeout instead of IsNotUsed.
  auto empty = run(transport.receive_with_data(DeviceCommand::GetTemplate, 4, protocol::kTemplateFrameLen));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "device NACK for GetTemplate: IsNotUsed");
  // The link is still in step after the NACK.
  EXPECT_TRUE(run(transport.exchange(DeviceCommand::Open, 0)));
}

TEST_F(TransportTest, ReceiveWithDataTimesOutOnAMissingDataPacket) {
  // The module acknowledges but the data packet never arrives: the second
  // read has its own deadline.
  sim.set_slot(1, reader_sim::Simulator::template_for("erin"));
  auto transport = make_transport(kShort);
  // The simulator sends one whole template frame. Asking for one byte more leaves the read
  // incomplete, so only its deadline can end it.
  auto got = run(transport.receive_with_data(DeviceCommand::GetTemplate, 1, protocol::kTemplateFrameLen + 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DriverError::Kind::Timeout);
}

using TransportDeathTest = TransportTest;

// A length of 5 cannot hold even the 6 bytes of framing. This ends the process instead of coming
// back as a DriverError.
TEST_F(TransportDeathTest, FrameLengthBelowTheOverheadIsACallerBug) {
  // The simulator has a thread of its own, and a plain fork would carry over only the calling
  // thread. The threadsafe style runs the test binary anew for the child, which then sets up a
  // complete fixture.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto transport = make_transport(kShort);
        (void)run(transport.receive_with_data(DeviceCommand::GetTemplate, 1, 5));
      },
      "data_len must include the 6-byte frame overhead");
}

class SerialPortTest : public SimFixture {};

// The lock holds even against a second open in the same process. It ends with close, not with the
// object's lifetime: first is still in scope when the last open succeeds.
TEST_F(SerialPortTest, SecondOpenFailsOnTheLockUntilTheFirstCloses) {
  auto first = SerialPort::open(path(), 9600);
  ASSERT_TRUE(first) << first.error();
  auto second = SerialPort::open(path(), 9600);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Unable to acquire exclusive lock on serial port");
  first->close();
  EXPECT_TRUE(SerialPort::open(path(), 9600));
}

TEST_F(SerialPortTest, OpenErrors) {
  auto missing = SerialPort::open("/dev/whorlnode-no-such-device", 9600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // The same path opens at 9600 in the test above, so the rate alone is the reason for this
  // refusal.
  auto rate = SerialPort::open(path(), 12345);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error(), "unsupported baud rate 12345");
}

// Low latency is a wish, not a requirement: the pseudo-terminal refuses the request with ENOTTY,
// whose text ends up in the error field, and the exchange has to work regardless.
TEST_F(SerialPortTest, APseudoTerminalHasNoLowLatencyModeAndStillWorks) {
  log::Capture capture;
  auto transport = make_transport(kShort);
  EXPECT_TRUE(run(transport.exchange(DeviceCommand::Open, 0)));
  auto refused = capture.find("serial driver has no low-latency mode; continuing without it");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, log::Level::debug);
  EXPECT_EQ(refused[0].target, "whorlnode::driver::transport");
  EXPECT_EQ(refused[0].field("path"), path());
  EXPECT_EQ(refused[0].field("error"), "Inappropriate ioctl for device");
}

TEST_F(SerialPortTest, OpensAtEveryStandardRate) {
  for (std::uint32_t rate : {9600u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 921600u}) {
    SCOPED_TRACE(rate);
    sim.set_baud(rate);
    // The transport lives for one round only. Its destruction gives up the exclusive lock, without
    // which the next round could not open the same path.
    auto transport = make_transport(kShort);
    EXPECT_TRUE(run(transport.exchange(DeviceCommand::Open, 0)));
  }
}

}  // namespace
}  // namespace whorlnode::driver
