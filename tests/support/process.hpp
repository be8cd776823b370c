#pragma once
// Helpers for tests that run real peers (mosquitto, PouchDB Server, the
// service binary) as child processes on loopback.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace whorlnode::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

std::string source_dir();
std::string binary_dir();
// Where scripts/setup put node tools (pouchdb-server).
std::string tools_dir();

// Set in the environment of every child process (to the build folder) and
// so inherited by whatever the child starts: the suite's last test lists the
// processes that carry it and are still running.
inline constexpr const char* kStartedByVariable = "WHORLNODE_TEST_STARTED_BY";

// A child process whose standard output and error go to a file; killed (and
// reaped) when the object goes away, or when the test program exits or
// aborts with the object still there.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing in) the parent's environment
    std::vector<std::string> unset_env;
    std::string log_path;                     // empty: a temporary file
    std::string working_dir;
  };
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the exit; the exit status, or -signal when killed by a signal,
  // or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill_now();
  std::string output() const;       // everything written so far
  const std::string& log_path() const { return log_path_; }
  // Waits until the output contains `needle`.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_path_;
  bool own_log_ = false;  // made here (no log_path given), so removed here
};

}  // namespace whorlnode::testing
