#pragma once
// What the line's thread and the simulator's callers share: the module, the
// settings that shape its answers, and what has been seen. Everything here is
// guarded by `m`; the receive buffer and the pending data packet are not here
// (the line's thread alone owns them, in its Framer).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "reader-sim/reader_model.hpp"
#include "reader-sim/simulator.hpp"

namespace whorlnode::reader_sim {

struct SharedState {
  mutable std::mutex m;
  // Woken for every answer written.
  mutable std::condition_variable answered;
  // Woken whenever the host has looked at the finger (a capture, a "not pressed").
  mutable std::condition_variable finger_seen;

  ReaderModel model;
  bool silent = false;
  std::chrono::milliseconds delay{0};
  std::optional<std::uint32_t> only_baud;
  bool emulate_line = false;
  // Set when the module changed its speed: the line's thread drops what it
  // holds of an unfinished frame before it reads on.
  bool reset_link = false;
  Simulator::CommandHook hook;

  std::vector<LoggedCommand> log;
  std::size_t answers = 0;
  std::size_t received = 0;

  // Runs `f` on this state under the lock.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(m);
    return f(*this);
  }
  template <class F>
  decltype(auto) locked(F&& f) const {
    std::lock_guard lock(m);
    return f(*this);
  }
};

}  // namespace whorlnode::reader_sim
