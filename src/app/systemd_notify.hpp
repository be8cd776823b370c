#pragma once
// systemd's service notification protocol: start-up progress, readiness, the
// watchdog and the orderly stop. systemd passes the socket in NOTIFY_SOCKET
// (and the watchdog interval in WATCHDOG_USEC); without them every call here
// does nothing, so the service behaves the same outside systemd.

#include <chrono>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace whorlnode::app {

// "STATUS=<text>": what `systemctl status` shows on its Status line.
void notify_status(std::string_view text);
// "READY=1" with the one-line summary as the status: start-up is over.
void notify_ready(std::string_view summary);
// "STOPPING=1": the orderly stop has begun.
void notify_stopping();

// The watchdog interval systemd expects pings within (WatchdogSec=); none
// when it asked for no watchdog, or asked another process.
std::optional<std::chrono::microseconds> watchdog_interval();

// Sends "WATCHDOG=1" at once and then every `period`, forever. It runs as a
// task of the event loop on purpose: a loop that stops turning stops the
// pings, and systemd restarts the service.
asio::awaitable<void> feed_watchdog(std::chrono::microseconds period);

// When systemd asked for a watchdog, starts feeding it from `executor` at
// half the interval; returns whether it did.
bool start_watchdog(asio::any_io_executor executor);

}  // namespace whorlnode::app
