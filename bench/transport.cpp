// Serial transport throughput against the reader simulator:
//  (a) exchanges per second with no line-time emulation (the transport's and
//      the simulator's own cost);
//  (b) measured time over theoretical line time (10 bits per byte, 12 bytes
//      each way) for 1000 exchanges at an emulated 115200 baud.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <asio/io_context.hpp>

#include "driver/serial_port.hpp"
#include "driver/transport.hpp"
#include "reader-sim/simulator.hpp"
#include "support/sim_fixture.hpp"

namespace {

using namespace whorlnode;
using Clock = std::chrono::steady_clock;

asio::awaitable<int> run_exchanges(driver::SerialTransport* transport, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    auto answer = co_await transport->exchange(protocol::DeviceCommand::UsbInternalCheck, 0);
    if (!answer) ++failures;
  }
  co_return failures;
}

double timed_run(reader_sim::Simulator& sim, std::uint32_t baud, int count, int& failures) {
  asio::io_context io;
  auto port = driver::SerialPort::open(sim.device_path(), baud);
  if (!port) {
    std::fprintf(stderr, "open failed: %s\n", port.error().c_str());
    std::exit(1);
  }
  driver::SerialTransport transport(io.get_executor(), std::move(*port));
  failures += whorlnode::testing::run_on(io, run_exchanges(&transport, 50));  // warm-up
  const auto start = Clock::now();
  failures += whorlnode::testing::run_on(io, run_exchanges(&transport, count));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  // The machine may be shared: every figure is taken over a few rounds and
  // the best round is reported beside the others.
  constexpr int kRounds = 3;
  int failures = 0;
  reader_sim::Simulator sim;

  constexpr int kFast = 20000;
  double best_rate = 0;
  std::printf("(a) %d exchanges without line-time emulation, exchanges/s per round:", kFast);
  for (int round = 0; round < kRounds; ++round) {
    const double rate = kFast / timed_run(sim, 9600, kFast, failures);
    best_rate = std::max(best_rate, rate);
    std::printf(" %.0f", rate);
  }
  std::printf("\n    best %.0f exchanges/s (target >= 10000)\n", best_rate);

  constexpr int kLine = 1000;
  constexpr std::uint32_t kBaud = 115200;
  sim.set_baud(kBaud);
  sim.set_emulate_line_time(true);
  const double theoretical = kLine * 24.0 * 10.0 / kBaud;
  double best_ratio = 1e9;
  std::printf("(b) %d exchanges at emulated %u baud, theoretical %.4f s; ratio per round:", kLine, kBaud, theoretical);
  for (int round = 0; round < kRounds; ++round) {
    const double ratio = timed_run(sim, kBaud, kLine, failures) / theoretical;
    best_ratio = std::min(best_ratio, ratio);
    std::printf(" %.4f", ratio);
  }
  std::printf("\n    best ratio %.4f (target <= 1.03)\n", best_ratio);
  if (failures) std::printf("failed exchanges: %d\n", failures);
  return failures ? 1 : 0;
}
