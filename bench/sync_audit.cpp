// Template sync and the reconcile chip audit against the line-time bound: the
// reader simulator emulates the time every byte takes on a 115200-baud line
// (10 bits per byte), and each figure is the measured time divided by the time
// the frames alone need on that line.
//   upload: 300 templates through SyncTemplates; per template a SetTemplate
//           command (12), its ACK (12), the data packet (504), its ACK (12):
//           540 bytes.
//   audit:  a Reconcile that checks all 3000 slots; per slot a CheckEnrolled
//           command (12) and its answer (12): 24 bytes.
// Target: both ratios at most 1.05.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "dispatcher/core_task.hpp"
#include "driver/serial_port.hpp"
#include "reader-sim/simulator.hpp"
#include "plain_dispatcher.hpp"
#include "support/fake_stores.hpp"
#include "support/log.hpp"

namespace {

using namespace whorlnode;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBaud = 115200;
constexpr double kBitsPerByte = 10.0;
constexpr int kTemplates = 300;
constexpr double kBytesPerTemplate = 540.0;
constexpr double kBytesPerSlot = 24.0;

double line_seconds(double bytes) { return bytes * kBitsPerByte / kBaud; }

struct Timed {
  std::string outcome;
  double seconds = 0;
};

asio::awaitable<Timed> timed_request(dispatcher::DispatcherHandle* handle, dispatcher::Request request) {
  const auto started = Clock::now();
  auto answer = co_await handle->request(std::move(request));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  co_return Timed{answer ? dispatcher::debug_string(*answer) : answer.error().message(), seconds};
}

// The same 3000 CheckEnrolled exchanges straight on a transport: the share of
// the audit's time that belongs to the link (transport, pseudo-terminal,
// simulator) rather than to the dispatcher.
asio::awaitable<double> bare_checks(driver::SerialTransport* transport) {
  const auto started = Clock::now();
  for (std::uint32_t slot = 0; slot < kSlotCount; ++slot) {
    auto answer = co_await transport->exchange(protocol::DeviceCommand::CheckEnrolled, slot);
    (void)answer;
  }
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  io.restart();
  while (!result) io.run_one();
  return std::move(*result);
}

}  // namespace

int main() {
  log::set_filter(*log::Filter::parse("off"));
  reader_sim::Simulator sim;
  sim.set_baud(kBaud);
  sim.set_emulate_line_time(true);

  asio::io_context io;
  auto port = bench::open_port_or_report(sim.device_path(), kBaud);
  if (!port) return 1;
  auto storage = std::make_shared<testing::FakeStorage>();
  auto spawned = bench::spawn_plain_dispatcher(io, std::move(*port), storage);
  dispatcher::DispatcherHandle handle = spawned.handle;

  // Upload: distinct templates into slots 0..299.
  dispatcher::req::SyncTemplates sync;
  for (int n = 0; n < kTemplates; ++n)
    sync.entries.push_back(SyncEntry{static_cast<SlotPosition>(n), reader_sim::Simulator::template_for(fmt::format("finger-{}", n))});
  const auto upload = run(io, timed_request(&handle, dispatcher::Request(std::move(sync))));
  const double upload_bound = line_seconds(kTemplates * kBytesPerTemplate);

  // Audit: one template in the last slot, known to storage (without a cached
  // copy), so the audit walks all 3000 slots and finds nothing to change.
  for (int n = 0; n < kTemplates; ++n) sim.set_slot(static_cast<SlotPosition>(n), std::nullopt);
  sim.set_slot(kSlotCount - 1, reader_sim::Simulator::template_for("last"));
  storage->put(storage::Enrollment{"last", static_cast<SlotPosition>(kSlotCount - 1), std::nullopt});
  const auto audit = run(io, timed_request(&handle, dispatcher::Request(dispatcher::req::Reconcile{})));
  const double audit_bound = line_seconds(kSlotCount * kBytesPerSlot);
  const auto checks = sim.count(protocol::DeviceCommand::CheckEnrolled);

  // The same audit with no line time: what the host, the pseudo-terminal and
  // the simulator add per exchange.
  sim.set_emulate_line_time(false);
  const auto bare = run(io, timed_request(&handle, dispatcher::Request(dispatcher::req::Reconcile{})));

  // A second reader and io_context for the link-only loop.
  reader_sim::Simulator link_sim;
  link_sim.set_baud(kBaud);
  link_sim.set_emulate_line_time(true);
  asio::io_context link_io;
  auto link_port = bench::open_port_or_report(link_sim.device_path(), kBaud);
  if (!link_port) return 1;
  driver::SerialTransport link(link_io.get_executor(), std::move(*link_port));
  const double link_seconds = run(link_io, bare_checks(&link));

  std::printf("line: %u baud, %.0f bits per byte\n", kBaud, kBitsPerByte);
  std::printf("upload %d templates: %.3f s, bound %.3f s (%d x %.0f bytes), ratio %.4f  [%s]\n", kTemplates,
              upload.seconds, upload_bound, kTemplates, kBytesPerTemplate, upload.seconds / upload_bound,
              upload.outcome.c_str());
  std::printf("audit %u slots: %.3f s, bound %.3f s (%u x %.0f bytes), ratio %.4f, CheckEnrolled sent %zu  [%s]\n",
              kSlotCount, audit.seconds, audit_bound, kSlotCount, kBytesPerSlot, audit.seconds / audit_bound, checks,
              audit.outcome.c_str());
  std::printf("link alone, same %u CheckEnrolled exchanges: %.3f s, ratio %.4f\n", kSlotCount, link_seconds,
              link_seconds / audit_bound);
  std::printf("audit without line time: %.3f s, %.1f us per exchange\n", bare.seconds, bare.seconds * 1e6 / kSlotCount);
  const bool ok = upload.seconds / upload_bound <= 1.05 && audit.seconds / audit_bound <= 1.05;
  std::printf("target <= 1.05: %s\n", ok ? "met" : "NOT met");
  return 0;
}
