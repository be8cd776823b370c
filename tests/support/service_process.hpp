#pragma once
// The built corva-whorlnode binary run as a process against real peers, for
// end-to-end tests and benchmarks.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "support/process.hpp"

namespace whorlnode::testing {

// The line the service logs once it is subscribed on the broker: from then on
// a request published is answered.
inline constexpr const char* kServingLine = "subscribed to legacy + v2 topics";
// The line the start-up reconcile logs once its audit of the reader is done.
inline constexpr const char* kStartupAuditLine = "startup reconcile: audit complete";

// The variables a service process starts with. The service's own are named
// through its table of variables, so a test cannot misspell one and a renamed
// variable is renamed here too.
class ServiceEnv {
 public:
  ServiceEnv& set(const app::EnvVariable& variable, std::string value) {
    return set(std::string(variable.name), std::move(value));
  }
  // Variables that are not the service's own (systemd's, for one).
  ServiceEnv& set(std::string name, std::string value) {
    vars_[std::move(name)] = std::move(value);
    return *this;
  }
  ServiceEnv& unset(const app::EnvVariable& variable) {
    vars_.erase(std::string(variable.name));
    return *this;
  }
  const std::map<std::string, std::string>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string> vars_;
};

class ServiceProcess {
 public:
  // Starts the binary with exactly these WHORLNODE_ variables (every other
  // WHORLNODE_ variable of the test's own environment is removed, and so are
  // systemd's NOTIFY_SOCKET and WATCHDOG_ variables unless given here).
  explicit ServiceProcess(const ServiceEnv& env, std::string working_dir = {}, std::vector<std::string> args = {});

  ChildProcess& process() { return *process_; }
  std::string output() const { return process_->output(); }
  // Output lines in order.
  std::vector<std::string> lines() const;
  bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) const {
    return process_->wait_for_output(needle, timeout);
  }
  // Whether the service came to serve (logged kServingLine) within `timeout`.
  bool wait_serving(std::chrono::milliseconds timeout) const { return wait_for_line(kServingLine, timeout); }
  // The index of the first line containing `needle` at or after `from`; -1 when none.
  int find_line(const std::string& needle, int from = 0) const;
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return process_->wait(timeout); }

 private:
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace whorlnode::testing
