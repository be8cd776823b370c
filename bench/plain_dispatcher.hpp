#pragma once
// The in-process benchmarks' set-up: the simulator's port opened as the
// service opens its reader, and a dispatcher over an in-memory enrollment
// store alone (no resolver, no template store, no start-up reconcile), so
// that a figure is the dispatcher's and the link's only.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/io_context.hpp>

#include "dispatcher/core_task.hpp"
#include "driver/serial_port.hpp"
#include "driver/transport.hpp"
#include "support/fake_stores.hpp"

namespace whorlnode::bench {

// The port at `path`; none, with the reason on standard error, when it does not open.
inline std::optional<driver::SerialPort> open_port_or_report(const std::string& path, std::uint32_t baud) {
  auto port = driver::SerialPort::open(path, baud);
  if (!port) {
    std::fprintf(stderr, "open failed: %s\n", port.error().c_str());
    return std::nullopt;
  }
  return std::move(*port);
}

inline dispatcher::SpawnedDispatcher spawn_plain_dispatcher(asio::io_context& io, driver::SerialPort port,
                                                            std::shared_ptr<testing::FakeStorage> storage) {
  dispatcher::DispatcherConfig config{.storage = std::move(storage),
                                      .resolver = nullptr,
                                      .template_store = nullptr,
                                      .reconcile_on_startup = false,
                                      .silent_retry_budget = 2,
                                      .timing = {}};
  return dispatcher::spawn_dispatcher(io.get_executor(), driver::SerialTransport(io.get_executor(), std::move(port)),
                                      config);
}

}  // namespace whorlnode::bench
