// Supervision's verdict must not depend on which end the event loop sees
// first: a fatal dispatcher is a restart even when the broker's clean end
// (its event stream closed) is ready before it.

#include <chrono>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "support/log.hpp"

namespace whorlnode::app {
namespace {

using namespace std::chrono_literals;
using dispatcher::DispatcherOutcome;
using BrokerResult = std::expected<void, mqtt::BrokerError>;

// Ends with `value` after `delay`; never, when there is no delay.
template <class T>
asio::awaitable<T> after(std::optional<std::chrono::milliseconds> delay, T value) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay.value_or(std::chrono::hours(1)));
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

struct SuperviseCase {
  const char* name;
  std::optional<std::chrono::milliseconds> dispatcher_at;
  DispatcherOutcome outcome;
  std::optional<std::chrono::milliseconds> broker_at;
  std::string result;  // "ok" or the error text
  const char* line;    // a line the verdict logs, or empty
};
// A failing row names itself rather than printing its bytes.
void PrintTo(const SuperviseCase& c, std::ostream* out) { *out << c.name; }

class Supervise : public ::testing::TestWithParam<SuperviseCase> {};

TEST_P(Supervise, FatalAlwaysWins) {
  const auto& c = GetParam();
  log::Capture logs;
  asio::io_context io;
  auto dispatcher_done = support::spawn_task(io.get_executor(), after(c.dispatcher_at, c.outcome));
  auto broker_done = support::spawn_task(io.get_executor(), after(c.broker_at, BrokerResult{}));
  std::optional<ServiceResult> result;
  auto verdict = [&]() -> asio::awaitable<void> {
    result = co_await supervise(dispatcher_done, broker_done, 300ms);
    io.stop();
  };
  asio::co_spawn(io, verdict(), asio::detached);
  io.run_for(5s);

  ASSERT_TRUE(result);
  EXPECT_EQ(*result ? std::string("ok") : result->error(), c.result);
  if (*c.line) {
    EXPECT_TRUE(logs.contains(c.line));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Supervise,
    ::testing::Values(
        SuperviseCase{"fatal_then_broker_end", 0ms, DispatcherOutcome::Fatal, 30ms,
                      "dispatcher declared fatal; triggering restart", ""},
        SuperviseCase{"broker_end_then_fatal", 30ms, DispatcherOutcome::Fatal, 0ms,
                      "dispatcher declared fatal; triggering restart", ""},
        SuperviseCase{"both_ready_at_once", 0ms, DispatcherOutcome::Fatal, 0ms,
                      "dispatcher declared fatal; triggering restart", ""},
        SuperviseCase{"fatal_with_a_broker_that_never_ends", 0ms, DispatcherOutcome::Fatal, std::nullopt,
                      "dispatcher declared fatal; triggering restart", ""},
        SuperviseCase{"broker_end_then_clean_dispatcher", 30ms, DispatcherOutcome::Clean, 0ms, "ok",
                      "broker shut down cleanly"},
        SuperviseCase{"clean_dispatcher_first", 0ms, DispatcherOutcome::Clean, std::nullopt, "ok",
                      "dispatcher clean exit"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace whorlnode::app
