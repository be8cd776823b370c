// The simulator's control language, and the whorlnode-reader-sim program
// driven from outside through its link and control socket.

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "reader-sim/control.hpp"
#include "support/process.hpp"
#include "support/sim_fixture.hpp"

namespace whorlnode::reader_sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::DeviceCommand;

// One simulator takes all the lines in order, so their effects pile up and the checks after the
// loop read the final state. A new row that sets the finger, the baud rate or another mode changes
// what those checks must expect.
TEST(SimControl, AppliesEachCommand) {
  Simulator sim;
  struct Case {
    const char* line;
    const char* answer;
  };
  // The accepted lines come first and the refused ones last. A NACK can be named or given in hex,
  // and its count may be left out. The "garbage 5" row fails because a single hex digit does not
  // make a whole byte.
  const Case cases[] = {
      {"press alice", "ok"},
      {"nack Identify IdentifyFailed 2", "ok"},
      {"nack 0x51 0x1008", "ok"},
      {"silent on", "ok"},
      {"delay 25", "ok"},
      {"only-baud 9600", "ok"},
      {"line-time on", "ok"},
      {"baud 57600", "ok"},
      {"garbage 55 aa 00", "ok"},
      {"press", "error: usage: press <name>"},
      {"nack Identify NoSuchCode", "error: unknown NACK code NoSuchCode"},
      {"nack Frobnicate DevErr", "error: unknown command Frobnicate"},
      {"silent maybe", "error: usage: silent on|off"},
      {"garbage 5", "error: bad hex"},
      {"explode", "error: unknown control command explode"},
      {"", "error: empty command"},
  };
  // Since the refused lines run after the accepted ones, the checks below also show that an error
  // changes nothing: "press" without a name leaves alice down, and "silent maybe" leaves silence
  // on.
  for (const auto& c : cases) EXPECT_EQ(apply_control(sim, c.line), c.answer) << c.line;
  EXPECT_EQ(sim.pressed_finger(), "alice");
  EXPECT_EQ(sim.baud(), 57600u);
  const auto status = apply_control(sim, "status");
  for (const char* part : {"baud=57600", "finger=alice", "silent=on", "delay_ms=25", "only_baud=9600", "line_time=on"})
    EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
  EXPECT_EQ(apply_control(sim, "lift"), "ok");
  EXPECT_EQ(sim.pressed_finger(), std::nullopt);
}

// A script at the sensor waits for the reader between its moves: each wait
// ends only once the host has seen the finger in the state the script left it.
class SimControlWaits : public testing::SimFixture {};

// A look at the finger is remembered until the next press or lift, so it may come before the wait
// that asks for it. The 50 ms waits that must fail really run out.
TEST_F(SimControlWaits, EndOnlyWhenTheHostHasSeenTheFinger) {
  auto transport = make_transport();
  // Sends one command over the serial line and tells whether it was acknowledged. Where only the
  // attempt matters, the callers drop the result.
  auto host = [&](DeviceCommand command, std::uint32_t parameter) {
    return run(transport.exchange(command, parameter)).has_value();
  };
  struct Case {
    const char* line;
    std::function<void()> host_before;  // what the host asks the reader first
    const char* answer;
  };
  // The rows share the single press below and must keep their order: a capture made in an earlier
  // row would still count and turn the expected errors into "ok".
  const Case cases[] = {
      {"wait capture 50", [] {}, "error: the reader took no image within 50 ms"},
      // Only a capture counts, not the question whether a finger is down.
      {"wait capture 50", [&] { host(DeviceCommand::IsPressFinger, 0); }, "error: the reader took no image within 50 ms"},
      {"wait capture 50", [&] { host(DeviceCommand::Capture, 1); }, "ok"},
  };
  ASSERT_EQ(apply_control(sim, "press alice"), "ok");
  for (const auto& c : cases) {
    c.host_before();
    EXPECT_EQ(apply_control(sim, c.line), c.answer) << c.line;
  }
  // A new press needs a new capture.
  ASSERT_EQ(apply_control(sim, "press alice"), "ok");
  // The capture of the last row belonged to the previous press. Pressing the same name again still
  // starts afresh.
  EXPECT_EQ(apply_control(sim, "wait capture 50"), "error: the reader took no image within 50 ms");

  ASSERT_EQ(apply_control(sim, "lift"), "ok");
  EXPECT_EQ(apply_control(sim, "wait release 50"), "error: the reader did not find the sensor empty within 50 ms");
  // A capture attempt on the empty sensor is no look at it.
  host(DeviceCommand::Capture, 1);
  EXPECT_EQ(apply_control(sim, "wait release 50"), "error: the reader did not find the sensor empty within 50 ms");
  // The question that did not count for "wait capture" is the one that "wait release" needs, and
  // the other way round for Capture.
  host(DeviceCommand::IsPressFinger, 0);
  EXPECT_EQ(apply_control(sim, "wait release 50"), "ok");

  // The wait also ends when the host looks while it waits.
  ASSERT_EQ(apply_control(sim, "press bob"), "ok");
  std::string answer;
  // The wait blocks its caller, so it needs a thread of its own. The 20 s limit leaves the capture
  // ample time to end it, and `answer` needs no lock because it is read only after the join.
  std::thread waiter([&] { answer = apply_control(sim, "wait capture 20000"); });
  std::this_thread::sleep_for(100ms);
  // This stays an EXPECT: an ASSERT would return while `waiter` is still joinable, and destroying
  // such a thread ends the whole program.
  EXPECT_TRUE(host(DeviceCommand::Capture, 1));
  waiter.join();
  EXPECT_EQ(answer, "ok");

  for (const char* bad : {"wait", "wait press", "wait capture soon", "wait release 1 2"})
    EXPECT_EQ(apply_control(sim, bad), "error: usage: wait capture|release [ms]") << bad;
}

// Names must match in case, and numbers may be decimal or 0x hex. A plain 12 becomes DuplicatedId
// carrying 12, but the bracketed style that to_string prints is not read back.
TEST(SimControl, ParsesNamesAndNumbers) {
  EXPECT_EQ(parse_command("GetTemplate"), DeviceCommand::GetTemplate);
  EXPECT_EQ(parse_command("0xF0"), DeviceCommand::SetSecurityLevel);
  EXPECT_EQ(parse_command("getTemplate"), std::nullopt);
  EXPECT_EQ(parse_nack("FingerIsNotPressed")->to_parameter(), 0x1012u);
  EXPECT_EQ(parse_nack("12")->to_string(), "DuplicatedId(12)");
  EXPECT_EQ(parse_nack("Other(4115)"), std::nullopt);
}

// Each process works in a temporary directory named after its pid, so parallel runs do not share a
// link or a socket. SetUp empties it first, in case an older run left one of that name.
class SimProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testing::binary_dir() + "/whorlnode-reader-sim";
    if (!fs::exists(program_)) GTEST_SKIP() << program_ << " is not built";
    dir_ = fs::temp_directory_path() / ("whorlnode-sim-program-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown also runs after a skip, when `dir_` was never set.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the program's client mode; its output and exit status.
  std::pair<std::string, int> ctl(std::vector<std::string> words) {
    std::vector<std::string> argv{program_, "ctl", socket()};
    argv.insert(argv.end(), words.begin(), words.end());
    testing::ChildProcess::Options options;
    options.argv = argv;
    testing::ChildProcess client(std::move(options));
    auto status = client.wait(5s);
    // -1 stands for a client that gave no exit status in time, so it matches neither the 0 of
    // success nor the 1 of a refused line.
    return {client.output(), status.value_or(-1)};
  }
  std::string socket() const { return (dir_ / "control.sock").string(); }
  std::string link() const { return (dir_ / "reader").string(); }

  std::string program_;
  fs::path dir_;
};

TEST_F(SimProgramTest, DrivenThroughLinkAndControlSocket) {
  testing::ChildProcess::Options options;
  options.argv = {program_, "--baud", "115200", "--link", link(), "--control", socket()};
  testing::ChildProcess sim_process(std::move(options));
  // Both announcements are awaited before anything connects, otherwise the client and the serial
  // port could look for paths that do not exist yet.
  ASSERT_TRUE(sim_process.wait_for_output("/dev/pts/", 5s)) << sim_process.output();
  ASSERT_TRUE(sim_process.wait_for_output("control", 5s)) << sim_process.output();
  ASSERT_TRUE(fs::is_symlink(link()));

  auto [pressed, pressed_status] = ctl({"press", "alice"});
  EXPECT_EQ(pressed, "ok\n");
  EXPECT_EQ(pressed_status, 0);
  auto [bad, bad_status] = ctl({"nack", "Identify"});
  EXPECT_TRUE(bad.starts_with("error: usage")) << bad;
  EXPECT_EQ(bad_status, 1);

  asio::io_context io;
  auto port = driver::SerialPort::open(link(), 115200);
  ASSERT_TRUE(port) << port.error();
  driver::SerialTransport transport(io.get_executor(), std::move(*port), {500ms});
  auto touch = testing::run_on(io, transport.exchange(DeviceCommand::IsPressFinger, 0));
  ASSERT_TRUE(touch) << touch.error().message();
  // 0 means a finger is down. The press came in through the control socket and shows up on the
  // serial side, so both reach the same simulator.
  EXPECT_EQ(touch->parameter, 0u);

  auto [status, status_code] = ctl({"status"});
  // Only the IsPressFinger exchange counts as a command; the control lines sent before it do not.
  EXPECT_NE(status.find("finger=alice"), std::string::npos) << status;
  EXPECT_NE(status.find("commands=1"), std::string::npos) << status;

  sim_process.signal(SIGTERM);
  EXPECT_EQ(sim_process.wait(5s), 0);
  // symlink_status looks at the link itself. A plain exists(link()) follows it and would also be
  // false for a dangling link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  EXPECT_FALSE(fs::exists(socket()));
}

}  // namespace
}  // namespace whorlnode::reader_sim
