// Detection and baud negotiation against the reader simulator, with candidate
// directories of symbolic links to its pseudo-terminal.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "detect/detect.hpp"
#include "driver/serial_port.hpp"
#include "support/log.hpp"
#include "support/sim_fixture.hpp"

namespace whorlnode::detect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::DeviceCommand;
using protocol::NackCode;
using reader_sim::LoggedCommand;

// Drives device detection and baud negotiation end to end and checks each run from three sides:
// the returned selection or error, the commands the simulated reader logged, and the captured log
// lines. Most tests call settle, which finds a path that answers Open, trying 9600 before 115200,
// and then moves the reader to 115200 unless the caller supplied a rate. Others call
// list_candidates, detect, probe or negotiate alone to pin down one stage. Simulator faults and
// the log capture have to be set up before the run they observe, because both act only on what
// happens afterwards.
constexpr DetectTiming kFast{100ms, 100ms};
constexpr LoggedCommand kOpen{DeviceCommand::Open, 0};
// The logged parameter is the requested rate, so comparing whole entries also proves which rate
// was asked for.
constexpr LoggedCommand kChangeTo115200{DeviceCommand::ChangeBaudrate, 115200};

class DetectTest : public testing::SimFixture {
 protected:
  void SetUp() override {
    // Process id plus test name keeps trees apart both between test processes running at once and
    // between tests within one process.
    root_ = fs::temp_directory_path() / ("whorlnode-detect-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A tree left by an earlier process with the same id would make create_symlink throw on an
    // existing name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "by-id");
    fs::create_directories(root_ / "dev");
    // One directory ends in a slash and the other does not. Expected paths are built with a single
    // separator, so both spellings have to yield the same form of candidate path.
    dirs_ = {(root_ / "by-id").string() + "/", (root_ / "dev").string()};
  }
  // remove_all deletes symbolic links without following them, so the simulator's terminal is
  // untouched.
  void TearDown() override { fs::remove_all(root_); }

  // Returns the path of the link and not its target. Tests compare selections with this string, so
  // detection must report a candidate as it was listed, without resolving it. A name can be linked
  // only once per directory in a test.
  std::string link(const std::string& where, const std::string& name) {
    auto at = root_ / where / name;
    fs::create_symlink(path(), at);
    return at.string();
  }
  std::string by_id_link() { return link("by-id", "usb-Reader_Module_0001-if00-port0"); }

  // With no pinned path the candidates come from dirs_; with no baud the detected rate goes on to
  // negotiation.
  std::expected<SerialSelection, DetectError> settle(std::optional<std::string> pinned,
                                                     std::optional<std::uint32_t> baud) {
    return run(settle_selection(std::move(pinned), baud, dirs_, kFast));
  }

  // The reader still answers at the selected rate.
  bool answers_at(const SerialSelection& s) {
    // Empties the command log, so call this only after the log of the run under test has been
    // compared.
    sim.clear_command_log();
    return run(probe(s.path, s.baud, kFast)).has_value();
  }

  fs::path root_;
  CandidateDirs dirs_;
};

TEST_F(DetectTest, ReaderAt9600IsMovedTo115200) {
  const auto by_id = by_id_link();
  log::Capture capture;
  auto selection = settle(std::nullopt, std::nullopt);
  ASSERT_TRUE(selection) << selection.error().message();
  EXPECT_EQ(*selection, (SerialSelection{by_id, 115200}));
  EXPECT_EQ(sim.baud(), 115200u);
  // The first Open is detection at 9600; the second confirms that the reader answers at 115200
  // after the change.
  EXPECT_EQ(sim.command_log(), (std::vector<LoggedCommand>{kOpen, kChangeTo115200, kOpen}));

  auto probing = capture.find("probing serial devices");
  ASSERT_EQ(probing.size(), 1u);
  EXPECT_EQ(probing[0].target, "whorlnode::detect");
  EXPECT_EQ(probing[0].field("candidates"), "1");
  auto responded = capture.find("device responded — using this");
  ASSERT_EQ(responded.size(), 1u);
  EXPECT_EQ(responded[0].level, log::Level::info);
  EXPECT_EQ(responded[0].field("path"), by_id);
  EXPECT_EQ(responded[0].field("baud"), "9600");
  auto negotiated = capture.find("baud negotiated");
  ASSERT_EQ(negotiated.size(), 1u);
  EXPECT_EQ(negotiated[0].level, log::Level::info);
  EXPECT_EQ(negotiated[0].field("from"), "9600");
  EXPECT_EQ(negotiated[0].field("to"), "115200");
  EXPECT_TRUE(answers_at(*selection));
}

TEST_F(DetectTest, ReaderAlreadyAt115200IsLeftAlone) {
  sim.set_baud(115200);
  const auto by_id = by_id_link();
  log::Capture capture;
  auto selection = settle(std::nullopt, std::nullopt);
  ASSERT_TRUE(selection) << selection.error().message();
  EXPECT_EQ(*selection, (SerialSelection{by_id, 115200}));
  EXPECT_EQ(sim.count(DeviceCommand::ChangeBaudrate), 0u);
  // Detection tries 9600 first and times out, yet only the Open at 115200 appears here: an attempt
  // at the wrong rate leaves no entry in the simulator's log.
  EXPECT_EQ(sim.command_log(), (std::vector<LoggedCommand>{kOpen}));

  auto skipped = capture.find("no response");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::debug);
  EXPECT_EQ(skipped[0].field("baud"), "9600");
  EXPECT_EQ(skipped[0].field("error"), "timed out waiting for response");
  auto already = capture.find("already at target baud — no negotiation needed");
  ASSERT_EQ(already.size(), 1u);
  EXPECT_EQ(already[0].level, log::Level::debug);
  EXPECT_EQ(already[0].field("baud"), "115200");
  EXPECT_FALSE(capture.contains("baud negotiated"));
}

// A failed rate change must still yield a usable selection, so both cases expect success at 9600
// and differ in how that rate is reached: by a re-probe that answers, or by keeping the detected
// rate when nothing answers.
TEST_F(DetectTest, FailedNegotiationFallsBackWithoutFailing) {
  struct Case {
    const char* name;
    std::function<void(reader_sim::Simulator&)> fault;
    const char* error;           // of the "re-probing" warning
    const char* final_message;   // the warning that settles the rate
    std::uint32_t selected;
    std::vector<LoggedCommand> commands;
  };
  const Case cases[] = {
      {"refused",
       [](auto& s) { s.nack_next(DeviceCommand::ChangeBaudrate, NackCode{NackCode::Kind::InvalidBaudrate, 0}); },
       "reader NACKed ChangeBaudrate (parameter 0x1002)", "staying at re-probed baud after failed negotiation", 9600,
       // Re-probed at 9600 first, where it answers.
       {kOpen, kChangeTo115200, kOpen}},
      {"silent at the new rate", [](auto& s) { s.answer_only_at_baud(9600); },
       "reader did not answer at the new rate: timed out waiting for response",
       "no response at any rate after failed negotiation — keeping detected baud", 9600, {kOpen, kChangeTo115200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own simulator, so a fault, a changed rate or logged commands cannot leak
    // into the next. Its path is pinned because the fixture's links lead to the fixture's reader.
    reader_sim::Simulator reader;
    c.fault(reader);
    log::Capture capture;
    auto selection = run(settle_selection(reader.device_path(), std::nullopt, dirs_, kFast));
    ASSERT_TRUE(selection) << selection.error().message();
    EXPECT_EQ(*selection, (SerialSelection{reader.device_path(), c.selected}));
    EXPECT_EQ(reader.command_log(), c.commands);

    auto failed = capture.find("baud negotiation failed — re-probing to recover");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::warn);
    EXPECT_EQ(failed[0].field("error"), c.error);
    EXPECT_EQ(failed[0].field("from"), "9600");
    EXPECT_EQ(failed[0].field("to"), "115200");
    auto settled = capture.find(c.final_message);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].level, log::Level::warn);
    EXPECT_EQ(settled[0].field("baud"), "9600");
    // Only detection's own probe writes a line; the re-probes are quiet.
    EXPECT_EQ(capture.find("probe").size(), 1u);
  }
}

TEST_F(DetectTest, ByIdLinkIsPreferredOverTheKernelName) {
  const auto by_id = by_id_link();
  const auto kernel = link("dev", "ttyUSB0");
  link("dev", "ttyACM3");
  std::ofstream(root_ / "dev" / "ttyS0") << "";
  std::ofstream(root_ / "dev" / "null") << "";
  // Contains a valid kernel name but does not start with it, so a match anywhere in the name would
  // wrongly accept it.
  std::ofstream(root_ / "dev" / "xttyUSB1") << "";
  std::ofstream(root_ / "dev" / "ttyUSB\xff") << "";  // not UTF-8: never a candidate

  const auto candidates = list_candidates(dirs_);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], by_id);
  // Only the by-id link has a fixed place; the two kernel names are compared as a set because
  // their order does not matter here.
  EXPECT_EQ(std::set<std::string>(candidates.begin() + 1, candidates.end()),
            (std::set<std::string>{kernel, (root_ / "dev" / "ttyACM3").string()}));

  log::Capture capture;
  auto selection = run(detect(std::nullopt, dirs_, kFast));
  ASSERT_TRUE(selection) << selection.error().message();
  // detect stops before negotiation, so the rate is still 9600. All three links reach the same
  // reader, so the returned path shows which one was tried first.
  EXPECT_EQ(*selection, (SerialSelection{by_id, 9600}));
  EXPECT_EQ(capture.find("probing serial devices").at(0).field("candidates"), "3");
}

// Both directories exist but are empty. This must be told apart from devices that are present and
// silent, which is NoneResponded.
TEST_F(DetectTest, NoCandidates) {
  auto selection = settle(std::nullopt, std::nullopt);
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error().kind, DetectError::Kind::NoCandidates);
  EXPECT_EQ(selection.error().message(), "no serial device found in any candidate location");

  // Unreadable directories contribute nothing.
  EXPECT_TRUE(list_candidates({(root_ / "missing").string(), (root_ / "missing-too").string()}).empty());
}

TEST_F(DetectTest, NoneResponding) {
  sim.set_silent(true);
  by_id_link();
  link("dev", "ttyUSB0");
  log::Capture capture;
  auto selection = settle(std::nullopt, std::nullopt);
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error().kind, DetectError::Kind::NoneResponded);
  EXPECT_EQ(selection.error().message(), "candidates existed but none responded to Open at any supported baud");
  // Two links at two rates each give four probes: links to the same terminal are not merged.
  EXPECT_EQ(capture.find("probe").size(), 4u);
  EXPECT_EQ(capture.find("no response").size(), 4u);
}

TEST_F(DetectTest, PinnedPathIsTheOnlyCandidate) {
  // Silence forces detection through its whole list; an answer would end it at the first probe and
  // hide whether the by-id link was also a candidate.
  sim.set_silent(true);
  by_id_link();
  log::Capture capture;
  auto selection = settle(path(), std::nullopt);
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error().kind, DetectError::Kind::NoneResponded);
  auto probes = capture.find("probe");
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].field("path"), path());
  EXPECT_EQ(probes[0].field("baud"), "9600");
  EXPECT_EQ(probes[1].field("baud"), "115200");
  EXPECT_EQ(capture.find("probing serial devices").at(0).field("candidates"), "1");
}

TEST_F(DetectTest, BaudOverrideSkipsNegotiation) {
  by_id_link();
  log::Capture capture;
  // The override replaces only the rate; detection still runs, since the path has to be found.
  auto selection = settle(std::nullopt, 57600);
  ASSERT_TRUE(selection) << selection.error().message();
  EXPECT_EQ(selection->baud, 57600u);
  // Detected at 9600, never sent ChangeBaudrate, never probed at 57600.
  EXPECT_EQ(sim.command_log(), (std::vector<LoggedCommand>{kOpen}));
  auto line = capture.find("baud override provided; using env value");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].level, log::Level::info);
  EXPECT_EQ(line[0].target, "corva_whorlnode");
  EXPECT_EQ(line[0].field("path"), selection->path);
  EXPECT_EQ(line[0].field("env_baud"), "57600");
  EXPECT_EQ(line[0].field("detected_baud"), "9600");
}

TEST_F(DetectTest, NackToOpenCountsAsAnAnswer) {
  // A NACK is still a well-formed reply, which proves that a reader is listening at this rate, so
  // detection settles on 9600 instead of moving on to 115200.
  sim.nack_next(DeviceCommand::Open, NackCode{NackCode::Kind::DevErr, 0});
  auto selection = run(detect(path(), dirs_, kFast));
  ASSERT_TRUE(selection) << selection.error().message();
  EXPECT_EQ(selection->baud, 9600u);
}

TEST_F(DetectTest, DetectErrors) {
  // Has to stay alive during the next probe, because the open port holds the exclusive lock that
  // makes it fail. The later probes use other paths and are unaffected.
  const auto held = driver::SerialPort::open(path(), 9600);
  ASSERT_TRUE(held);
  auto locked = run(probe(path(), 9600, kFast));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "open failed: Unable to acquire exclusive lock on serial port");

  auto missing = run(probe((root_ / "nothing").string(), 9600, kFast));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DetectError::Kind::OpenFailed);
  EXPECT_EQ(missing.error().message(), "open failed: No such file or directory");

  // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it. The message shows that the
  // path is checked before any open, which would otherwise report an open failure.
  auto not_utf8 = run(probe("/dev/serial/by-id/\xc3(", 9600, kFast));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "path is not valid UTF-8");
  auto not_utf8_negotiation = run(negotiate("/dev/\xff", 9600, 115200, kFast));
  ASSERT_FALSE(not_utf8_negotiation);
  EXPECT_EQ(not_utf8_negotiation.error().message(), "path is not valid UTF-8");
}

TEST_F(DetectTest, GarbledAnswerIsAFramingError) {
  sim.set_silent(true);
  // The command hook still runs while the simulator is silent, so twelve zero bytes are all that
  // comes back. They must be reported as bad framing at the first byte, not as a timeout.
  sim.on_command([this](DeviceCommand, std::uint32_t) { sim.send_garbage(Bytes(12, 0x00)); });
  auto probed = run(probe(path(), 9600, kFast));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().kind, DetectError::Kind::Framing);
  EXPECT_EQ(probed.error().message(), "bad response framing: bad start code at offset 0: expected 0x55, got 0x00");

  // Here the garbage answers ChangeBaudrate, so negotiation must report the same framing error as
  // a probe does.
  auto negotiated = run(negotiate(path(), 9600, 115200, kFast));
  ASSERT_FALSE(negotiated);
  EXPECT_EQ(negotiated.error().message(),
            "bad response framing: bad start code at offset 0: expected 0x55, got 0x00");
}

// Four hex digits are a minimum width, not a limit: 0x12 is padded to 0x0012, while the five
// digits of 0x1abcd are kept whole.
TEST(DetectErrorText, PrintsTheParameterAsPaddedHex) {
  struct Case {
    std::uint32_t parameter;
    const char* text;
  };
  for (const auto& c : {Case{0x1002, "reader NACKed ChangeBaudrate (parameter 0x1002)"},
                        Case{0x12, "reader NACKed ChangeBaudrate (parameter 0x0012)"},
                        Case{0x1abcd, "reader NACKed ChangeBaudrate (parameter 0x1abcd)"}})
    EXPECT_EQ((DetectError{DetectError::Kind::Refused, {}, c.parameter}).message(), c.text);
  EXPECT_EQ((DetectError{DetectError::Kind::ChangeBaudrateTimeout, {}, 0}).message(),
            "timed out waiting for ChangeBaudrate reply");
}

}  // namespace
}  // namespace whorlnode::detect
