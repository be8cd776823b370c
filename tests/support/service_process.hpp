#pragma once
// The built corva-whorlnode binary run as a process against real peers, for
// end-to-end tests and benchmarks.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace whorlnode::testing {

class ServiceProcess {
 public:
  // Starts the binary with exactly these WHORLNODE_ variables (every other
  // WHORLNODE_ variable of the test's own environment is removed, and so are
  // systemd's NOTIFY_SOCKET and WATCHDOG_ variables unless given here).
  explicit ServiceProcess(std::map<std::string, std::string> env, std::string working_dir = {},
                          std::vector<std::string> args = {});

  ChildProcess& process() { return *process_; }
  std::string output() const { return process_->output(); }
  // Output lines in order.
  std::vector<std::string> lines() const;
  bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) const {
    return process_->wait_for_output(needle, timeout);
  }
  // The index of the first line containing `needle` at or after `from`; -1 when none.
  int find_line(const std::string& needle, int from = 0) const;
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return process_->wait(timeout); }

 private:
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace whorlnode::testing
