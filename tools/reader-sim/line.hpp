#pragma once
// The simulator's end of the serial line: a pseudo-terminal whose slave the
// host opens like a real device, the thread that reads it, and the timing of
// a real line (when a frame has really arrived, when an answer may go out).
// It knows nothing of frames or of the module.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "support/common_types.hpp"

namespace whorlnode::reader_sim {

class Line {
 public:
  using Clock = std::chrono::steady_clock;

  // Told, on the line's thread, what the host did.
  class Receiver {
   public:
    virtual ~Receiver() = default;
    // Bytes the host wrote, read at `seen`.
    virtual void on_bytes(std::span<const std::uint8_t> bytes, Clock::time_point seen) = 0;
    // The host closed the port.
    virtual void on_hang_up() = 0;
  };

  // Opens the pseudo-terminal, raw, at `baud`; throws std::runtime_error.
  explicit Line(std::uint32_t baud);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // The slave's path, e.g. "/dev/pts/7".
  const std::string& path() const { return path_; }

  // Starts the thread that reads the host's bytes into `receiver`, which
  // must stay alive until stop() has returned.
  void start(Receiver& receiver);
  // Ends the thread (also a wait or a write in progress on it); idempotent.
  void stop();
  bool stopping() const { return stop_; }

  // --- any thread
  bool host_connected() const;
  // The line speed the host has set; none when it cannot be read, 0 for a
  // speed the module never uses.
  std::optional<std::uint32_t> host_baud() const;
  // Writes every byte unless the line is stopping; writers take turns.
  void write_all(const Bytes& bytes);

  // --- the line's thread only (the schedule is its own state)
  // When `count` bytes read at `seen` have really arrived: at once, or on a
  // line emulated at `emulated_baud`, once each has taken its 10 bit times
  // after the bytes before it.
  Clock::time_point arrival(std::size_t count, Clock::time_point seen, std::optional<std::uint32_t> emulated_baud);
  // Writes `bytes` at `due`; on a line emulated at `emulated_baud` also not
  // before the previous answer is through, plus the bytes' own time. False
  // when nothing was written: the line is stopping or no host has it open
  // (bytes sent then are lost on a real line too).
  bool send(const Bytes& bytes, Clock::time_point due, std::optional<std::uint32_t> emulated_baud);

 private:
  void run(Receiver& receiver);
  void sleep_until(Clock::time_point when) const;

  int master_ = -1;
  int wake_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex write_m_;
  // The line thread's schedule: when the receiving and the sending direction
  // are next free on an emulated line.
  Clock::time_point rx_free_{};
  Clock::time_point tx_free_{};
};

}  // namespace whorlnode::reader_sim
