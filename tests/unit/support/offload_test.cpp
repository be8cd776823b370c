#include "support/offload.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace whorlnode::support {
namespace {

using namespace std::chrono_literals;

// Says when the coroutine that owns it is gone.
struct FrameGuard {
  std::atomic<bool>* destroyed;
  ~FrameGuard() { destroyed->store(true); }
};

// A job held on the pool until the test lets it finish.
struct HeldJob {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;

  std::function<int()> job() {
    return [this] {
      released.wait();
      finished.set_value();
      return 7;
    };
  }
};

TEST(RunOnPool, ResumesWithTheJobsResultOrTheCancelledOne) {
  struct Case {
    const char* name;
    bool cancel;
    int expected;
  };
  for (const Case c : {Case{"finished", false, 7}, Case{"cancelled", true, -1}}) {
    SCOPED_TRACE(c.name);
    asio::thread_pool pool(1);
    asio::io_context io;
    HeldJob held;
    asio::cancellation_signal cancel;
    std::optional<int> got;
    asio::co_spawn(io, run_on_pool<int>(pool, held.job(), [] { return -1; }),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, int r) { got = r; }));
    io.poll();
    if (c.cancel) {
      cancel.emit(asio::cancellation_type::terminal);
      io.run_for(1s);
      ASSERT_EQ(got, c.expected);
      held.release.set_value();
    } else {
      held.release.set_value();
      io.run_for(5s);
      ASSERT_EQ(got, c.expected);
    }
    pool.join();
  }
}

// A test fixture or a service that stops its loop and destroys it while a
// job is still out: the job finishing later must not touch the gone loop, and
// the coroutine that waited is dropped with the loop, never resumed.
TEST(RunOnPool, AJobOutlivingItsLoopLeavesTheLoopAlone) {
  asio::thread_pool pool(1);
  HeldJob held;
  std::atomic<bool> frame_gone = false;
  std::atomic<bool> resumed = false;
  {
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          FrameGuard guard{&frame_gone};
          co_await run_on_pool<int>(pool, held.job(), [] { return -1; });
          resumed = true;
        },
        asio::detached);
    io->run_for(50ms);
    io->stop();
  }
  EXPECT_TRUE(frame_gone) << "the waiting coroutine outlived its loop";
  held.release.set_value();
  held.finished.get_future().wait();
  pool.join();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace whorlnode::support
