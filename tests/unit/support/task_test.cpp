#include "support/task.hpp"

#include <chrono>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace whorlnode::support {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> answer_after(std::chrono::milliseconds d, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<int> fail_after(std::chrono::milliseconds d) {
  co_await answer_after(d, 0);
  throw std::runtime_error("reader exploded");
}

struct Case {
  const char* name;
  bool fail;
  bool cancel;
  TaskCompletion<int>::Result expected;
};

TEST(TaskCompletion, WaitYieldsTheValueOrDescribesTheAbnormalEnd) {
  const Case cases[] = {
      {"value", false, false, 42},
      {"exception", true, false, std::unexpected(std::string("reader exploded"))},
      {"cancelled", false, true, std::unexpected(std::string("task cancelled"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto body = c.fail ? fail_after(2ms) : answer_after(c.cancel ? 10s : 2ms, 42);
    auto completion = spawn_task(ctx.get_executor(), std::move(body));
    std::optional<TaskCompletion<int>::Result> seen;
    auto waiter = [](TaskCompletion<int> done, std::optional<TaskCompletion<int>::Result>* out) -> asio::awaitable<void> {
      *out = co_await done.wait();
    };
    asio::co_spawn(ctx, waiter(completion, &seen), asio::detached);
    EXPECT_FALSE(completion.done());
    ctx.run_for(1ms);
    if (c.cancel) completion.cancel();
    ctx.run_for(500ms);
    EXPECT_TRUE(completion.done());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.expected);
  }
}

}  // namespace
}  // namespace whorlnode::support
