#include "support/async_rw_lock.hpp"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace whorlnode::support {

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (!writer_ && queue_.empty()) {
    ++readers_;
    co_return ReadGuard(this);
  }
  co_await wait_turn(false);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (!writer_ && readers_ == 0 && queue_.empty()) {
    writer_ = true;
    co_return WriteGuard(this);
  }
  co_await wait_turn(true);
  co_return WriteGuard(this);
}

// Parks the coroutine on a timer that never expires by itself; a grant cancels
// the timer. A wake-up without a grant is the waiter's own cancellation.
asio::awaitable<void> AsyncRwLock::wait_turn(bool wants_write) {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiter waiter{wants_write, false, &timer};
  queue_.push_back(&waiter);
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (waiter.granted) co_return;
  queue_.remove(&waiter);
  grant_waiters();  // the one behind may be free to go now
  throw asio::system_error(asio::error::operation_aborted);
}

void AsyncRwLock::unlock_read() {
  --readers_;
  grant_waiters();
}

void AsyncRwLock::unlock_write() {
  writer_ = false;
  grant_waiters();
}

void AsyncRwLock::grant_waiters() {
  while (!queue_.empty() && !writer_) {
    Waiter* next = queue_.front();
    if (next->wants_write) {
      if (readers_ != 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    queue_.pop_front();
    next->granted = true;
    next->timer->cancel();
  }
}

}  // namespace whorlnode::support
