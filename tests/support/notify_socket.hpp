#pragma once
// A stand-in for systemd's end of the notification protocol: a datagram
// socket on a temporary path (what NOTIFY_SOCKET names) that records every
// message with the time it arrived.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace whorlnode::testing {

class NotifySocket {
 public:
  using Clock = std::chrono::steady_clock;
  struct Message {
    std::string text;  // e.g. "READY=1\nSTATUS=..."
    Clock::time_point at;
  };

  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  std::vector<Message> messages() const;
  // Messages holding the line `line` (e.g. "WATCHDOG=1").
  std::vector<Message> with_line(const std::string& line) const;
  // Waits until a message holds the line; the first such message.
  std::optional<Message> wait_for_line(const std::string& line, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for the messages so far; it is called with the
  // lock held (so it must not call back into this object), whenever a message
  // arrives and every 10 ms.
  bool wait_until(const std::function<bool(const std::vector<Message>&)>& done,
                  std::chrono::milliseconds timeout) const;

 private:
  void receive_loop();

  std::string dir_;
  std::string path_;
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread receiver_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Message> messages_;
};

// The lines of one message.
std::vector<std::string> message_lines(const std::string& text);
// How many of `messages` hold the line `line`.
std::size_t count_line(const std::vector<NotifySocket::Message>& messages, const std::string& line);

}  // namespace whorlnode::testing
