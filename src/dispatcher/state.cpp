/*
 * Pauses the calling coroutine on a timer without blocking its thread.
 */
#include "dispatcher/state.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace whorlnode::dispatcher {

asio::awaitable<void> DispatcherState::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(executor, duration);
  // A cancelled wait throws here rather than returning early.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace whorlnode::dispatcher
