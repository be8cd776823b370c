/*
 * Helpers that turn logs and program output into comparable strings, wait on conditions and look
 * at a terminal's unread input. They keep no state between calls.
 */
#include "support/test_helpers.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

namespace whorlnode::testing {

using namespace std::chrono_literals;

std::vector<std::string> field_values(const log::Capture& logs, std::string_view message, std::string_view field) {
  std::vector<std::string> out;
  for (const auto& r : logs.find(message)) out.push_back(r.field(field).value_or("<none>"));
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b". A '\r' before a newline
  // stays in the line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> log_lines(const std::vector<log::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    std::string line = log::format_line(r.level, r.target, r.message, r.fields);
    // Cuts through the first space. Without one, npos + 1 wraps to 0 and the whole line is kept.
    out.push_back(line.substr(line.find(' ') + 1));  // without the time stamp
  }
  return out;
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is checked at least once even with a zero
  // limit, and once more after the last sleep. Time spent inside `done` itself is not cut short.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

dispatcher::DispatcherTiming fast_dispatcher_timing() {
  dispatcher::DispatcherTiming timing;
  timing.finger_wait = 1500ms;
  timing.finger_poll = 5ms;
  timing.first_touch_wait = 1500ms;
  timing.retry_touch_wait = 300ms;
  timing.retry_first = 50ms;
  timing.retry_max = 400ms;
  return timing;
}

// FIONREAD counts the waiting bytes without consuming them, so the device's real reader loses
// nothing. O_NOCTTY keeps the terminal from becoming the test's controlling one.
int input_pending(const std::string& path) {
  // A second descriptor of the same terminal shares its input queue.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int pending = 0;
  // A failed query also gives -1, so that 0 means an empty queue.
  if (::ioctl(fd, FIONREAD, &pending) != 0) pending = -1;
  ::close(fd);
  return pending;
}

}  // namespace whorlnode::testing
