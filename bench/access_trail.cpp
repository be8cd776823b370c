// The access trail's cost and batching: the continuous identify loop's rate
// with the trail on and off in one run, and a burst of 10,000 events written
// to PouchDB Server, with the number of CouchDB requests it took.
//
// The rounds go off, on, on, off, off, on, ... so that a steady drift of the
// machine's load hits both alike, and the figures are medians, so that a
// round disturbed by something else on the machine does not decide them.
// After each round the trail finishes what it was given (spool and CouchDB)
// before the next round starts: work the trail owes for an "on" round is not
// paid by the "off" round after it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <memory>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "dispatcher/core_task.hpp"
#include "driver/serial_port.hpp"
#include "reader-sim/simulator.hpp"
#include "support/fake_stores.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"
#include "trail/couchdb_trail.hpp"

namespace {

using namespace whorlnode;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The dispatcher holds this one trail throughout; the rounds switch it.
class Switch : public trail::AccessTrail {
 public:
  explicit Switch(std::shared_ptr<trail::CouchDbTrail> to) : to_(std::move(to)) {}
  void record(trail::AccessEvent event) override {
    if (on) to_->record(std::move(event));
  }
  bool on = false;

 private:
  std::shared_ptr<trail::CouchDbTrail> to_;
};

asio::awaitable<void> identify_loop(dispatcher::DispatcherHandle* handle, int count, std::shared_ptr<int> running) {
  for (int i = 0; i < count; ++i) {
    dispatcher::RequestOrigin origin{dispatcher::RequestOrigin::Via::Session, {}};
    (void)co_await handle->request(dispatcher::req::IdentifyOnce{}, std::move(origin));
  }
  --*running;
}

double identifies_per_second(asio::io_context& io, dispatcher::DispatcherHandle& handle, int count) {
  auto running = std::make_shared<int>(1);
  const auto started = Clock::now();
  asio::co_spawn(io, identify_loop(&handle, count, running), asio::detached);
  io.restart();
  while (*running > 0) io.run_one();
  return count / std::chrono::duration<double>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) {
    io.restart();
    io.run_for(2ms);
  }
}

}  // namespace

int main() {
  log::set_filter(*log::Filter::parse("off"));
  // Everything of this process (dispatcher, simulated reader, the trail's
  // thread and its HTTP thread) shares one core, so that all the trail costs
  // on the reader's machine shows in the loop's rate; CouchDB, which runs
  // elsewhere in service, gets the machine's other cores and never that one:
  // it is started while this process holds only those, and inherits them.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t others, one;
  CPU_ZERO(&others);
  CPU_ZERO(&one);
  for (int core = 0; core + 1 < cores; ++core) CPU_SET(core, &others);
  CPU_SET(cores - 1, &one);
  if (cores > 1) (void)::sched_setaffinity(0, sizeof others, &others);
  testing::PouchDbServer couch;
  const bool pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
  const auto dir = std::filesystem::temp_directory_path() / ("whorlnode-bench-trail-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  asio::io_context io;

  // ---- identify loop, trail on and off --------------------------------------
  // Measured twice: with the reader's line time at 115200 baud (the loop as it
  // runs against a reader, the fastest line it speaks and no time for the
  // capture itself), and with no line time at all, where the loop is bound by
  // this core alone and every microsecond the trail takes shows.
  reader_sim::Simulator sim(reader_sim::SimulatorOptions{.baud = 115200});
  sim.press("somebody");  // an empty reader: every touch is "unidentified", one event each
  auto port = driver::SerialPort::open(sim.device_path(), sim.baud());
  if (!port) {
    std::fprintf(stderr, "open failed: %s\n", port.error().c_str());
    return 1;
  }
  auto loop_trail = trail::CouchDbTrail::open(
      trail::TrailSettings{couch.url(), couch.fresh_db("loop"), "bench", dir / "loop.spool", trail::kDefaultSpoolMax, ""});
  if (!loop_trail) return 1;
  (*loop_trail)->start();
  auto toggle = std::make_shared<Switch>(*loop_trail);
  std::printf("%s", pinned ? "(this process on one core, CouchDB on the others)\n" : "");
  {
    dispatcher::DispatcherConfig config{.storage = std::make_shared<testing::FakeStorage>(),
                                        .resolver = nullptr,
                                        .template_store = nullptr,
                                        .trail = toggle,
                                        .reconcile_on_startup = false,
                                        .silent_retry_budget = 0,
                                        .timing = {}};
    auto spawned = dispatcher::spawn_dispatcher(
        io.get_executor(), driver::SerialTransport(io.get_executor(), std::move(*port)), config);
    identifies_per_second(io, spawned.handle, 200);  // warm-up
    const auto measure = [&](const char* what, int rounds, int per_round) {
      std::vector<double> on_rates, off_rates;
      const auto requests_before = (*loop_trail)->stats().requests;
      for (int round = 0; round < rounds; ++round) {
        toggle->on = (round + 1) / 2 % 2 == 1;  // off, on, on, off, off, on, on, off, ...
        const double rate = identifies_per_second(io, spawned.handle, per_round);
        (toggle->on ? on_rates : off_rates).push_back(rate);
        toggle->on = false;
        run_until(io,
                  [&] { return (*loop_trail)->stats().waiting == 0 && (*loop_trail)->stats().spooled_bytes == 0; },
                  60s);
      }
      const double off_rate = median(off_rates), on_rate = median(on_rates);
      // Each on round against the off round next to it (rounds 2k and 2k+1):
      // load that changes slowly cancels out within a pair.
      std::vector<double> paired;
      for (std::size_t k = 0; k < on_rates.size(); ++k)
        paired.push_back(100.0 * (on_rates[k] - off_rates[k]) / off_rates[k]);
      std::printf("identify loop (%s), median of %d rounds of %d each: trail off %.0f/s, trail on %.0f/s, "
                  "difference %+.2f%%\n",
                  what, rounds / 2, per_round, off_rate, on_rate, 100.0 * (on_rate - off_rate) / off_rate);
      std::printf("  median of the paired differences (each on round against its neighbouring off round): %+.2f%%\n",
                  median(paired));
      std::printf("  rounds off: %.0f..%.0f/s, on: %.0f..%.0f/s\n",
                  *std::min_element(off_rates.begin(), off_rates.end()),
                  *std::max_element(off_rates.begin(), off_rates.end()),
                  *std::min_element(on_rates.begin(), on_rates.end()),
                  *std::max_element(on_rates.begin(), on_rates.end()));
      std::printf("  events the loop left in the trail: %d written, %llu waiting, %llu requests\n",
                  rounds / 2 * per_round, static_cast<unsigned long long>((*loop_trail)->stats().waiting),
                  static_cast<unsigned long long>((*loop_trail)->stats().requests - requests_before));
    };
    sim.set_emulate_line_time(true);
    measure("simulator, line time at 115200 baud", 20, 100);
    sim.set_emulate_line_time(false);
    measure("simulator, no line time", 40, 250);
  }

  // ---- a burst of 10,000 events ------------------------------------------------
  auto burst = trail::CouchDbTrail::open(
      trail::TrailSettings{couch.url(), couch.fresh_db("burst"), "bench", dir / "burst.spool", trail::kDefaultSpoolMax, ""});
  if (!burst) return 1;
  (*burst)->start();
  run_until(io, [&] { return false; }, 1s);  // database and indexes made
  const auto before = (*burst)->stats().requests;
  const auto started = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    trail::AccessEvent e;
    e.event = "identified";
    e.at = std::chrono::system_clock::now();
    e.user_id = "user-" + std::to_string(i % 300);
    e.position = static_cast<SlotPosition>(i % 3000);
    e.via = "session";
    (*burst)->record(std::move(e));
  }
  run_until(io, [&] { return (*burst)->stats().waiting == 0; }, 120s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto requests = (*burst)->stats().requests - before;
  const auto written = couch.raw("GET", "/" + (*burst)->settings().db).json()["doc_count"];
  std::printf("burst of 10000 events: %llu CouchDB requests (target <= 20), %.2f s to write, %s documents in the "
              "database (3 of them index design documents)\n",
              static_cast<unsigned long long>(requests), seconds, written.dump().c_str());
  // The writers stop (their threads joined) before their spools go.
  toggle.reset();
  loop_trail->reset();
  burst->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
