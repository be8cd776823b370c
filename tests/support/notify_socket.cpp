/*
 * Receives datagrams on a Unix socket in a temporary directory of its own and keeps each one with
 * its arrival time. A background thread does the receiving and appends under the mutex, while the
 * test's thread reads copies or waits for a condition on the list. Lookups compare whole lines of
 * a message, not substrings. A pipe serves only to wake the thread when the object is destroyed.
 */
#include "support/notify_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/test_helpers.hpp"

namespace whorlnode::testing {

std::vector<std::string> message_lines(const std::string& text) { return lines_of(text); }

// Counts messages, not occurrences: one message holding the line twice adds one.
std::size_t count_line(const std::vector<NotifySocket::Message>& messages, const std::string& line) {
  std::size_t n = 0;
  for (const auto& m : messages) {
    auto lines = message_lines(m.text);
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) ++n;
  }
  return n;
}

NotifySocket::NotifySocket() {
  std::string templ = (std::filesystem::temp_directory_path() / "whorlnode-notify.XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real directory name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("notify socket: mkdtemp failed");
  dir_ = templ;
  path_ = dir_ + "/notify";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be strictly shorter than sun_path, as the copy below includes the terminating
  // zero.
  if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket: socket failed");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("notify socket: bind failed");
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("notify socket: pipe failed");
  receiver_ = std::thread([this] { receive_loop(); });
}

NotifySocket::~NotifySocket() {
  // The byte ends the thread's endless poll. The join must come before the closes, so that the
  // thread never polls a closed descriptor.
  [[maybe_unused]] auto w = ::write(stop_pipe_[1], "x", 1);
  if (receiver_.joinable()) receiver_.join();
  ::close(fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void NotifySocket::receive_loop() {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so datagrams still queued at destruction are not read.
    if (fds[1].revents != 0) return;
    // One recv takes one datagram, so message boundaries are kept.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) continue;
    {
      std::lock_guard lock(mutex_);
      messages_.push_back({std::string(buffer, static_cast<std::size_t>(n)), Clock::now()});
    }
    arrived_.notify_all();
  }
}

std::vector<NotifySocket::Message> NotifySocket::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<NotifySocket::Message> NotifySocket::with_line(const std::string& line) const {
  std::vector<Message> out;
  // Goes through a copy, so the mutex is not held while the texts are split.
  for (const auto& m : messages()) {
    auto lines = message_lines(m.text);
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) out.push_back(m);
  }
  return out;
}

std::optional<NotifySocket::Message> NotifySocket::wait_for_line(const std::string& line,
                                                                 std::chrono::milliseconds timeout) const {
  std::optional<Message> found;
  wait_until(
      [&](const std::vector<Message>& all) {
        for (const auto& m : all) {
          auto lines = message_lines(m.text);
          if (std::find(lines.begin(), lines.end(), line) != lines.end()) {
            // Gives the earliest match, which may have arrived before the call. The copy is taken
            // while wait_until holds the lock.
            found = m;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool NotifySocket::wait_until(const std::function<bool(const std::vector<Message>&)>& done,
                              std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held, so it must use the list it is given and not call
  // messages(), which would lock again. It is tested before the deadline, so a zero timeout still
  // gets one check.
  while (!done(messages_)) {
    if (Clock::now() >= deadline) return false;
    // Waits in slices of at most 10 ms, so a predicate that also depends on something other than
    // arrivals is tested again soon.
    arrived_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace whorlnode::testing
