#pragma once
// The wait-and-notify building block of the service's channels, written for
// one event-loop thread. Every wait is cancellable: a cancellation signal on
// the waiting coroutine ends the wait with asio::system_error(operation_aborted),
// and nothing is lost or half-done by that. None of the channels is safe to
// use from two threads at once, and all of them must be gone before their
// io_context.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace whorlnode::support {

namespace detail {

// Wakes every coroutine waiting on it; each waiter then re-checks the
// condition it waits for. A timer that never expires is the one Asio object
// whose waits can be both woken from outside (cancel) and cancelled per
// operation; which of the two happened is told apart by the waiter's own
// cancellation state.
class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor executor) : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

  // Returns after notify_all(); throws operation_aborted when the waiting
  // coroutine is cancelled.
  asio::awaitable<void> wait() {
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
  }

  void notify_all() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace detail

}  // namespace whorlnode::support
