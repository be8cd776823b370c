// The watchdog pings against a stand-in for systemd's notification socket:
// when systemd asks for them, and that they come from the event loop, so a
// loop that hangs stops them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "app/systemd_notify.hpp"
#include "support/notify_socket.hpp"

namespace whorlnode::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets (or, with none, removes) an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SystemdWatchdog, IntervalOnlyWhenSystemdAskedThisProcess) {
  NotifySocket systemd;
  const std::string own_pid = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::optional<std::string> socket, usec, pid;
    std::optional<std::chrono::microseconds> interval;
  } cases[] = {
      {"asked", systemd.path(), "500000", std::nullopt, 500000us},
      {"asked_this_pid", systemd.path(), "500000", own_pid, 500000us},
      {"asked_another_pid", systemd.path(), "500000", std::to_string(::getpid() + 1), std::nullopt},
      {"no_watchdog", systemd.path(), std::nullopt, std::nullopt, std::nullopt},
      {"no_socket", std::nullopt, "500000", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv socket("NOTIFY_SOCKET", c.socket);
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(app::watchdog_interval(), c.interval) << c.name;
  }
}

TEST(SystemdWatchdog, AHangingEventLoopStopsThePings) {
  NotifySocket systemd;
  ScopedEnv socket("NOTIFY_SOCKET", systemd.path());
  constexpr auto kPeriod = 50ms;
  constexpr auto kSilence = 10 * kPeriod;  // far more than one missed ping

  asio::io_context loop;
  asio::co_spawn(loop, app::feed_watchdog(kPeriod), asio::detached);

  // Once pings flow, a handler on the loop blocks it until the socket has
  // heard nothing for a while (or gives up after 5 s: the pings did not stop).
  std::atomic<bool> silence_seen{false};
  std::atomic<std::size_t> pings_before_hang{0};
  auto hang = [&] {
    pings_before_hang = systemd.with_line("WATCHDOG=1").size();
    silence_seen = systemd.wait_until(
        [&](const auto& all) { return !all.empty() && Clock::now() - all.back().at >= kSilence; }, 5s);
  };
  std::thread driver([&] {
    systemd.wait_until([](const auto& all) { return count_line(all, "WATCHDOG=1") >= 3; }, 5s);
    asio::post(loop, hang);
  });
  // The loop resumes after the hang; pings must come back.
  std::thread stopper([&] {
    driver.join();
    systemd.wait_until([&](const auto& all) { return silence_seen && count_line(all, "WATCHDOG=1") > pings_before_hang; },
                       10s);
    loop.stop();
  });
  loop.run_for(20s);
  stopper.join();

  EXPECT_GE(pings_before_hang.load(), 3u);
  EXPECT_TRUE(silence_seen.load()) << "pings went on while the loop hung";
  EXPECT_GT(systemd.with_line("WATCHDOG=1").size(), pings_before_hang.load()) << "pings did not resume";
}

}  // namespace
}  // namespace whorlnode::testing
