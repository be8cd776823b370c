// Round-trip latency of v2 ping requests through mosquitto, against the round
// trip of a bare MQTT echo through the same broker in the same run; and of the
// status command, which the MQTT side answers without the dispatcher.
//
// The service side is the real thing: the broker task on its own event loop,
// the dispatcher, and the reader simulator answering at once. The echo is a
// plain client that republishes each request. Both requesters use the same
// client code, QoS 1 both ways, and TCP_NODELAY like the service.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "dispatcher/core_task.hpp"
#include "reader-sim/simulator.hpp"
#include "plain_dispatcher.hpp"
#include "support/fake_stores.hpp"
#include "support/log.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_client.hpp"
#include "mqtt/broker.hpp"

using namespace std::chrono_literals;
using namespace whorlnode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBlocks = 5;
constexpr int kRoundsPerBlock = 400;

// Waits for one message on any subscribed topic at a time.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;

  void put() {
    std::lock_guard lock(mutex);
    ++count;
    cv.notify_one();
  }
  bool take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, timeout, [&] { return count > 0; })) return false;
    --count;
    return true;
  }
};

struct Stats {
  double median_ms = 0;
  double p99_ms = 0;
  int lost = 0;
};

Stats summarise(std::vector<double> samples, int lost) {
  Stats s;
  s.lost = lost;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.median_ms = samples[samples.size() / 2];
  s.p99_ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return s;
}

// One block of request/reply rounds; appends each round trip in milliseconds.
void measure(testing::MqttTestClient& requester, Mailbox& replies, const std::string& topic,
             const std::string& payload, int rounds, std::vector<double>& out, int& lost) {
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    requester.publish_nowait(topic, payload);
    if (!replies.take(2s)) {
      ++lost;
      continue;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
}

}  // namespace

int main() {
  // Request and reply lines would dominate the output; only warnings show.
  log::set_filter(*log::Filter::parse("warn"));

  testing::MosquittoBroker broker;
  if (!broker.running()) {
    std::fprintf(stderr, "mosquitto did not start\n");
    return 1;
  }
  reader_sim::Simulator sim;
  asio::io_context io;
  auto port = bench::open_port_or_report(sim.device_path(), sim.baud());
  if (!port) return 1;
  auto spawned = bench::spawn_plain_dispatcher(io, std::move(*port), std::make_shared<testing::FakeStorage>());
  whorlnode::mqtt::BrokerConfig broker_config{.host = "127.0.0.1",
                                              .client_id = "whorlnode-bench",
                                              .keep_alive = 10s,
                                              .port = broker.port(),
                                              .on_subscribed = {}};
  auto service = whorlnode::mqtt::run(std::move(broker_config), std::move(spawned.handle));
  asio::co_spawn(io, std::move(service), asio::detached);
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  Mailbox service_replies;
  Mailbox echo_replies;
  testing::MqttTestClient requester(broker.port(), "bench-requester");
  requester.set_handler([&](const testing::ReceivedMessage& m) {
    if (m.topic == "/whorlnode/v2/reply/bench") service_replies.put();
    if (m.topic == "bench/echo/reply") echo_replies.put();
  });
  requester.subscribe("/whorlnode/v2/reply/bench");
  requester.subscribe("bench/echo/reply");

  testing::MqttTestClient echo(broker.port(), "bench-echo");
  echo.set_handler([&](const testing::ReceivedMessage& m) { echo.publish_nowait("bench/echo/reply", m.payload); });
  echo.subscribe("bench/echo/request");

  // Warm up until the service answers (its subscriptions are in place).
  std::vector<double> ignored;
  int warm_lost = 0;
  for (int i = 0; i < 50; ++i) {
    measure(requester, service_replies, "/whorlnode/v2/request/bench", "", 1, ignored, warm_lost);
    if (!ignored.empty()) break;
  }
  measure(requester, echo_replies, "bench/echo/request", "", 20, ignored, warm_lost);

  std::vector<double> service_samples;
  std::vector<double> echo_samples;
  std::vector<double> status_samples;
  int service_lost = 0;
  int echo_lost = 0;
  int status_lost = 0;
  // Alternate blocks so that both see the same machine load.
  for (int b = 0; b < kBlocks; ++b) {
    measure(requester, service_replies, "/whorlnode/v2/request/bench", "", kRoundsPerBlock, service_samples,
            service_lost);
    measure(requester, echo_replies, "bench/echo/request", "", kRoundsPerBlock, echo_samples, echo_lost);
    measure(requester, service_replies, "/whorlnode/v2/request/bench", R"({"command":"status"})", kRoundsPerBlock,
            status_samples, status_lost);
  }

  auto service_stats = summarise(service_samples, service_lost);
  auto echo_stats = summarise(echo_samples, echo_lost);
  auto status_stats = summarise(status_samples, status_lost);
  std::printf("mqtt round trip over loopback mosquitto, %d rounds each\n", kBlocks * kRoundsPerBlock);
  std::printf("  v2 ping through the service: median %.3f ms, p99 %.3f ms, lost %d\n", service_stats.median_ms,
              service_stats.p99_ms, service_stats.lost);
  std::printf("  bare MQTT echo:              median %.3f ms, p99 %.3f ms, lost %d\n", echo_stats.median_ms,
              echo_stats.p99_ms, echo_stats.lost);
  std::printf("  v2 status (no dispatcher):   median %.3f ms, p99 %.3f ms, lost %d\n", status_stats.median_ms,
              status_stats.p99_ms, status_stats.lost);
  const double bound = 1.5 * echo_stats.median_ms + 1.0;
  std::printf("  target: service median <= 1.5 x echo median + 1 ms = %.3f ms: %s\n", bound,
              service_stats.median_ms <= bound ? "met" : "NOT met");

  work.reset();
  io.stop();
  loop.join();
  return 0;
}
