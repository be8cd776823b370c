// The enrollment cache's read/write lock on one event-loop thread.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_rw_lock.hpp"

namespace whorlnode::support {
namespace {

// Yields once to the event loop so that other coroutines can run.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

struct Journal {
  std::vector<std::string> events;
};

asio::awaitable<void> reader(AsyncRwLock* lock, Journal* j, std::string name, int hold) {
  auto guard = co_await lock->read();
  j->events.push_back(name + "+");
  for (int i = 0; i < hold; ++i) co_await yield_once();
  j->events.push_back(name + "-");
}

asio::awaitable<void> writer(AsyncRwLock* lock, Journal* j, std::string name, int hold) {
  auto guard = co_await lock->write();
  j->events.push_back(name + "+");
  for (int i = 0; i < hold; ++i) co_await yield_once();
  j->events.push_back(name + "-");
}

TEST(AsyncRwLock, ReadersShareWritersExcludeInArrivalOrder) {
  asio::io_context io;
  AsyncRwLock lock;
  Journal j;
  asio::co_spawn(io, reader(&lock, &j, "r1", 3), asio::detached);
  asio::co_spawn(io, reader(&lock, &j, "r2", 1), asio::detached);
  asio::co_spawn(io, writer(&lock, &j, "w1", 2), asio::detached);
  // Arrives after a waiting writer: must not overtake it.
  asio::co_spawn(io, reader(&lock, &j, "r3", 1), asio::detached);
  io.run();
  std::vector<std::string> expected = {"r1+", "r2+", "r2-", "r1-", "w1+", "w1-", "r3+", "r3-"};
  EXPECT_EQ(j.events, expected);
  EXPECT_EQ(lock.readers(), 0);
  EXPECT_FALSE(lock.writer());
}

// Holds the read lock until `gate` is cancelled.
asio::awaitable<void> gated_reader(AsyncRwLock* lock, Journal* j, asio::steady_timer* gate) {
  auto guard = co_await lock->read();
  j->events.push_back("r1+");
  asio::error_code ignored;
  co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  j->events.push_back("r1-");
}

TEST(AsyncRwLock, CancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  AsyncRwLock lock;
  Journal j;
  asio::cancellation_signal cancel;
  bool cancelled = false;
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  asio::co_spawn(io, gated_reader(&lock, &j, &gate), asio::detached);
  auto on_writer_done = [&cancelled](std::exception_ptr e) { cancelled = e != nullptr; };
  asio::co_spawn(io, writer(&lock, &j, "w1", 1), asio::bind_cancellation_slot(cancel.slot(), on_writer_done));
  asio::co_spawn(io, reader(&lock, &j, "r2", 1), asio::detached);
  io.poll();  // r1 holds, w1 waits, r2 waits behind w1
  EXPECT_EQ(j.events, std::vector<std::string>{"r1+"});
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();  // with w1 gone, r2 shares the lock with r1
  gate.cancel();
  io.run();
  EXPECT_TRUE(cancelled);
  std::vector<std::string> expected = {"r1+", "r2+", "r2-", "r1-"};
  EXPECT_EQ(j.events, expected);
  EXPECT_EQ(lock.readers(), 0);
  EXPECT_FALSE(lock.writer());
}

}  // namespace
}  // namespace whorlnode::support
