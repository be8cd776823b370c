// Asking the serial driver for low latency: the flag is added to the flags
// the driver reports, every other flag is written back unchanged, and any
// refusal (or a driver that silently drops the flag) leaves the port usable.

#include <cerrno>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "driver/serial_port.hpp"

namespace whorlnode::driver {
namespace {

// A driver's serial flags: what it reports, what it refuses, what it keeps.
struct Driver {
  int flags = 0;
  std::deque<int> read_errors{};  // per read, in turn (missing: 0)
  int write_error = 0;
  bool keeps_low_latency = true;
  std::vector<int> written{};

  LowLatency ask() {
    auto read = [this](int& out) {
      int err = 0;
      if (!read_errors.empty()) {
        err = read_errors.front();
        read_errors.pop_front();
      }
      if (err == 0) out = flags;
      return err;
    };
    auto write = [this](int wanted) {
      written.push_back(wanted);
      if (write_error != 0) return write_error;
      flags = keeps_low_latency ? wanted : wanted & ~kLowLatencyFlag;
      return 0;
    };
    return request_low_latency(read, write);
  }
};

TEST(LowLatency, SetsTheFlagKeepsTheOthersAndToleratesRefusal) {
  constexpr int kOther = 0x0040 | 0x0004;  // flags the driver already has
  struct Case {
    const char* name;
    Driver driver;
    LowLatency::Kind kind;
    int error;
    std::vector<int> written{};
  } cases[] = {
      {"usb adapter", Driver{.flags = kOther}, LowLatency::Kind::Enabled, 0, {kOther | kLowLatencyFlag}},
      {"already on", Driver{.flags = kOther | kLowLatencyFlag}, LowLatency::Kind::AlreadyOn, 0, {}},
      {"pseudo-terminal", Driver{.read_errors = {ENOTTY}}, LowLatency::Kind::Unsupported, ENOTTY, {}},
      {"driver refuses the write", Driver{.flags = kOther, .write_error = EINVAL}, LowLatency::Kind::Unsupported,
       EINVAL, {kOther | kLowLatencyFlag}},
      {"driver drops the flag", Driver{.flags = kOther, .keeps_low_latency = false}, LowLatency::Kind::Unsupported, 0,
       {kOther | kLowLatencyFlag}},
      {"read back fails", Driver{.flags = kOther, .read_errors = {0, EIO}}, LowLatency::Kind::Unsupported, EIO,
       {kOther | kLowLatencyFlag}},
  };
  for (auto& c : cases) {
    const LowLatency outcome = c.driver.ask();
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(c.driver.written, c.written) << c.name;
  }
}

}  // namespace
}  // namespace whorlnode::driver
