#pragma once
// The service body: start-up in its fixed order, then supervision until the
// interrupt signal, the dispatcher's end or the broker's end.

#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "app/config.hpp"
#include "detect/detect.hpp"
#include "dispatcher/messages.hpp"
#include "mqtt/broker.hpp"
#include "support/task.hpp"

namespace whorlnode::app {

// Where detection looks for devices; the service uses the real directories.
struct StartupOptions {
  detect::CandidateDirs candidate_dirs;
};

// Success, or the display text of the error that ended the service.
using ServiceResult = std::expected<void, std::string>;

// Runs on the configuration read at process entry; reads nothing itself.
asio::awaitable<ServiceResult> run_service(Config config, StartupOptions options = {});

using DispatcherCompletion = support::TaskCompletion<dispatcher::DispatcherOutcome>;
using BrokerCompletion = support::TaskCompletion<std::expected<void, mqtt::BrokerError>>;

// How long the fatal path waits for the broker side to hand the Fatal event
// over before the process ends.
inline constexpr std::chrono::milliseconds kFatalFlushLimit{1000};

// Waits for the first of SIGINT, the dispatcher's end and the broker's end and
// turns it into the service's result. A fatal dispatcher always wins: the
// broker's clean end that follows it (the event stream closed) never turns a
// needed restart into a clean exit.
asio::awaitable<ServiceResult> supervise(DispatcherCompletion dispatcher_done, BrokerCompletion broker_done,
                                         std::chrono::milliseconds fatal_flush_limit = kFatalFlushLimit);

// Writes the final line and gives the exit status: 0 with "shutdown clean",
// 1 with "fatal error".
int report_outcome(const ServiceResult& result);

}  // namespace whorlnode::app
