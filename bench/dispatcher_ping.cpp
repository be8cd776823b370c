// The dispatcher end to end: Ping requests per second through the handle,
// the request queue, the core task, the serial transport and the reader
// simulator (no line-time emulation), with one caller and with several; and
// the heap held by the dispatcher, and by 32 queued requests.

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "dispatcher/core_task.hpp"
#include "driver/serial_port.hpp"
#include "reader-sim/simulator.hpp"
#include "plain_dispatcher.hpp"
#include "support/fake_stores.hpp"
#include "support/log.hpp"

// ---- live heap bytes, counted by this program's allocator ------------------------
namespace {
// Atomic because any thread of the process may allocate. It is constant-initialised, so it is
// ready before the constructors of other globals allocate.
std::atomic<long long> g_live_bytes{0};
}  // namespace

// malloc(0) may return null, which would look like a failure here, so one byte is asked for
// instead. The usable size of the block is counted, not the size requested, and memory taken by
// direct malloc calls is not counted.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  g_live_bytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before the block is freed. It is the same measure that operator new
  // added, so the two cancel out exactly.
  g_live_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
// The size passed in is ignored: it is the requested one, which can be smaller than what was
// counted.
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

using namespace whorlnode;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each Ping waits for the answer to the last, so one caller never has more than one request
// outstanding. The frame shares ownership of the counters but only points to the handle, which has
// to outlive the loop.
asio::awaitable<void> ping_loop(dispatcher::DispatcherHandle* handle, int count, std::shared_ptr<int> failures,
                                std::shared_ptr<int> running) {
  for (int i = 0; i < count; ++i) {
    auto answer = co_await handle->request(dispatcher::req::Ping{});
    if (!answer) ++*failures;
  }
  --*running;
}

// Runs `callers` concurrent callers of `per_caller` Pings each; requests per second.
double measure(asio::io_context& io, dispatcher::DispatcherHandle& handle, int callers, int per_caller,
               int& failures) {
  auto failed = std::make_shared<int>(0);
  auto running = std::make_shared<int>(callers);
  const auto started = Clock::now();
  for (int c = 0; c < callers; ++c) asio::co_spawn(io, ping_loop(&handle, per_caller, failed, running), asio::detached);
  // An io_context that ran out of work stays stopped, and run_one would then return at once
  // without running anything; restart clears that state.
  io.restart();
  while (*running > 0) io.run_one();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Added to the caller's total, so failures in the warm-up count as well.
  failures += *failed;
  return callers * per_caller / seconds;
}

// The same loop as ping_loop but without handle, queue and core task, so that the difference
// between the two rates is the dispatcher's share.
asio::awaitable<void> raw_exchanges(driver::SerialTransport* transport, int count, std::shared_ptr<int> failures,
                                    std::shared_ptr<int> running) {
  for (int i = 0; i < count; ++i) {
    auto answer = co_await transport->exchange(protocol::DeviceCommand::UsbInternalCheck, 0);
    if (!answer) ++*failures;
  }
  --*running;
}

// Returns early if the loop runs out of work; work still pending after d stays in the loop for the
// next run.
void settle(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  io.run_for(d);
}

}  // namespace

int main() {
  log::set_filter(*log::Filter::parse("off"));
  reader_sim::Simulator sim;
  asio::io_context io;
  auto port = bench::open_port_or_report(sim.device_path(), sim.baud());
  if (!port) return 1;

  int failures = 0;
  double dispatcher_rate = 0;
  {
    // Read after the simulator and the port exist, so their earlier allocations stay out of the
    // figure; the FakeStorage created in the next statement is inside it.
    const long long before_spawn = g_live_bytes.load();
    auto spawned = bench::spawn_plain_dispatcher(io, std::move(*port), std::make_shared<testing::FakeStorage>());
    settle(io, 20ms);
    const long long dispatcher_bytes = g_live_bytes.load() - before_spawn;

    measure(io, spawned.handle, 1, 500, failures);  // warm-up
    const double one_caller = measure(io, spawned.handle, 1, 20000, failures);
    const double four_callers = measure(io, spawned.handle, 4, 5000, failures);

    // Hold the core task inside one Ping while 32 more wait in the queue.
    std::atomic<bool> hold{true};
    // While this callback sleeps, the first Ping gets no answer and the later ones stay queued.
    // The deadline ends the wait after 5 s even if hold is never cleared.
    sim.on_command([&](protocol::DeviceCommand c, std::uint32_t) {
      if (c != protocol::DeviceCommand::UsbInternalCheck) return;
      const auto deadline = Clock::now() + 5s;
      while (hold && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    });
    auto failed = std::make_shared<int>(0);
    auto running = std::make_shared<int>(1);
    asio::co_spawn(io, ping_loop(&spawned.handle, 1, failed, running), asio::detached);
    // Lets the first Ping reach the simulator before the baseline is read, so that its own frame
    // and request are not counted among the 32.
    settle(io, 20ms);
    const long long idle_bytes = g_live_bytes.load();
    auto queued_running = std::make_shared<int>(32);
    for (int i = 0; i < 32; ++i) asio::co_spawn(io, ping_loop(&spawned.handle, 1, failed, queued_running), asio::detached);
    settle(io, 20ms);
    const long long queued_bytes = g_live_bytes.load() - idle_bytes;
    hold = false;
    io.restart();
    while (*queued_running > 0 || *running > 0) io.run_for(1ms);
    // The callback refers to the local hold, so it is removed before that variable goes out of
    // scope, and only after all 33 callers have finished.
    sim.on_command(nullptr);
    failures += *failed;

    std::printf("dispatcher Ping round trips (handle -> queue -> core task -> transport -> simulator on a pty)\n");
    std::printf("  one caller:   %.0f requests/s (%.1f us each; target >= 5000/s)\n", one_caller, 1e6 / one_caller);
    std::printf("  four callers: %.0f requests/s\n", four_callers);
    std::printf("heap held by the dispatcher after start-up (queue, channels, state, task frame): %lld bytes\n",
                dispatcher_bytes);
    std::printf("heap held by 32 queued requests, callers' frames included: %lld bytes (%lld per request)\n",
                queued_bytes, queued_bytes / 32);
    dispatcher_rate = one_caller;
  }
  // The handle is gone with its block; the loop gets time for what is still pending before the
  // same device is opened again.
  settle(io, 10ms);

  // The same exchange on the bare transport, measured right after, so the
  // dispatcher's own share shows even on a busy machine.
  {
    auto again = bench::open_port_or_report(sim.device_path(), sim.baud());
    if (!again) return 1;
    driver::SerialTransport transport(io.get_executor(), std::move(*again));
    auto failed = std::make_shared<int>(0);
    auto running = std::make_shared<int>(1);
    const auto started = Clock::now();
    asio::co_spawn(io, raw_exchanges(&transport, 20000, failed, running), asio::detached);
    io.restart();
    while (*running > 0) io.run_one();
    const double raw = 20000 / std::chrono::duration<double>(Clock::now() - started).count();
    failures += *failed;
    // Rates become microseconds per request before subtracting: 8,000/s against 10,000/s would be
    // 125 - 100 = 25 us.
    std::printf("bare transport, same exchange: %.0f exchanges/s; dispatcher share per request: %.1f us\n", raw,
                1e6 / dispatcher_rate - 1e6 / raw);
  }
  std::printf("failed requests: %d\n", failures);
  settle(io, 10ms);
  // Failed requests alone decide the exit code; a rate below the target does not change it.
  return failures == 0 ? 0 : 1;
}
