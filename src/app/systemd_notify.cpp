#include "app/systemd_notify.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <systemd/sd-daemon.h>

#include "support/log.hpp"

namespace whorlnode::app {
namespace {

using log::kShellTarget;

// True when systemd took the message (or there is no systemd to tell).
bool send(const std::string& message) {
  const int rc = sd_notify(0, message.c_str());
  if (rc >= 0) return true;
  WLOG_WARN(kShellTarget, "systemd notification failed", {"message", message}, {"error", std::strerror(-rc)});
  return false;
}

// A status text is one line of the notification: no line break may end it early.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

void notify_status(std::string_view text) { send("STATUS=" + one_line(text)); }

void notify_ready(std::string_view summary) { send("READY=1\nSTATUS=" + one_line(summary)); }

void notify_stopping() { send("STOPPING=1"); }

std::optional<std::chrono::microseconds> watchdog_interval() {
  // Pings would go nowhere without the socket.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return std::nullopt;
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

asio::awaitable<void> feed_watchdog(std::chrono::microseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // One warning per run of failures, not one per ping.
  bool failing = false;
  for (;;) {
    const int rc = sd_notify(0, "WATCHDOG=1");
    if (rc < 0 && !failing) {
      WLOG_WARN(kShellTarget, "systemd watchdog ping failed", {"error", std::strerror(-rc)});
    }
    failing = rc < 0;
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

bool start_watchdog(asio::any_io_executor executor) {
  auto interval = watchdog_interval();
  if (!interval) return false;
  const auto period = *interval / 2;
  WLOG_INFO(kShellTarget, "systemd watchdog enabled",
            {"interval_ms", std::chrono::duration_cast<std::chrono::milliseconds>(*interval).count()});
  auto feeding = feed_watchdog(period);
  asio::co_spawn(executor, std::move(feeding), asio::detached);
  return true;
}

}  // namespace whorlnode::app
