// Resident memory of the built service while a client floods it with 100,000
// requests of the largest size it takes (10,240-byte packets, each holding a
// user id of some 10 KB), published as fast as the broker acknowledges them
// while the continuous identification keeps the reader busy. Every request
// must still get its one reply. Prints its figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "mqtt/codec.hpp"
#include "support/mosquitto_client.hpp"
#include "support/service_world.hpp"

using namespace std::chrono;
using namespace whorlnode;
using namespace whorlnode::testing;

namespace {

// A field of /proc/<pid>/status in KiB.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

double seconds_since(steady_clock::time_point t) { return duration<double>(steady_clock::now() - t).count(); }

// A delete_by_user request whose PUBLISH packet on `topic` is exactly the limit.
std::string maximal_request(const std::string& topic) {
  const std::string head = R"({"command":"delete_by_user","user_id":")";
  const std::string tail = R"("})";
  std::size_t room = 0;
  const std::size_t limit = whorlnode::mqtt::kMaxPacketSize;
  while (whorlnode::mqtt::publish_packet_size(topic, head.size() + tail.size() + room + 1, 1) <= limit) ++room;
  return head + std::string(room, 'u') + tail;
}

}  // namespace

int main() {
  constexpr int kRequests = 100000;
  // The broker keeps everything for slow readers, so that the whole flood
  // reaches the service and every reply reaches the bench, however loaded
  // the machine is (mosquitto drops past 1000 queued messages by default).
  ServiceWorld world({.tag = "bench-flood", .broker_config = "max_queued_messages 0\n"});
  auto& broker = world.broker;
  auto service = world.start(world.env());
  if (!service->wait_serving(seconds(60))) {
    std::fprintf(stderr, "service did not start:\n%s\n", service->output().c_str());
    return 1;
  }
  const pid_t pid = service->process().pid();

  std::atomic<long> replies{0}, busy{0};
  MqttTestClient watcher(broker.port(), "bench-watcher");
  watcher.set_handler([&](const ReceivedMessage& m) {
    if (!m.topic.starts_with("/whorlnode/v2/reply/")) return;
    ++replies;
    if (m.payload.find("service busy") != std::string::npos) ++busy;
  });
  watcher.subscribe("/whorlnode/v2/reply/#");
  MqttTestClient client(broker.port(), "bench-flooder");

  // Warm-up with the same requests while the reader is free, so that buffers
  // grown once are not counted as growth.
  const std::string topic = "/whorlnode/v2/request/flood";
  const std::string request = maximal_request(topic);
  // Paced, so that the broker holds nothing back.
  for (int i = 0; i < 2000; ++i) {
    client.publish(topic, request);
    for (int w = 0; w < 2000 && i + 1 - replies.load() > 100; ++w) std::this_thread::sleep_for(milliseconds(5));
  }
  for (int i = 0; i < 200 && replies.load() < 2000; ++i) std::this_thread::sleep_for(milliseconds(50));
  if (replies.load() != 2000) {
    std::fprintf(stderr, "warm-up: %ld replies to 2000 requests\n", replies.load());
    return 1;
  }
  std::this_thread::sleep_for(milliseconds(500));
  const long rss_before = status_kib(pid, "VmRSS");
  const long hwm_before = status_kib(pid, "VmHWM");
  replies = 0;
  busy = 0;

  // The continuous identification keeps the reader busy: nobody touches it.
  client.publish("/whorlnode/enable", "on");
  std::this_thread::sleep_for(milliseconds(300));

  std::atomic<bool> flooding{true};
  std::atomic<long> rss_peak{rss_before};
  std::thread sampler([&] {
    while (flooding.load()) {
      rss_peak = std::max(rss_peak.load(), status_kib(pid, "VmRSS"));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  auto start = steady_clock::now();
  for (int i = 0; i < kRequests; ++i) client.publish(topic, request);
  const double publish_seconds = seconds_since(start);
  for (int i = 0; i < 1200 && replies.load() < kRequests; ++i) std::this_thread::sleep_for(milliseconds(50));
  const double answered_seconds = seconds_since(start);
  flooding = false;
  sampler.join();
  const long hwm_after = status_kib(pid, "VmHWM");
  const long rss_after = status_kib(pid, "VmRSS");

  std::printf("request flood: %d requests of %zu bytes (packet) while the reader identifies\n", kRequests,
              whorlnode::mqtt::kMaxPacketSize);
  std::printf("  published in:                        %.1f s (%.0f/s)\n", publish_seconds, kRequests / publish_seconds);
  std::printf("  replies:                             %ld (%ld busy, %ld served) after %.1f s\n", replies.load(),
              busy.load(), replies.load() - busy.load(), answered_seconds);
  // A broker keeps only so much for a client that reads slower than others
  // publish (mosquitto: max_queued_messages); what it drops is no reply.
  std::size_t failed = 0;
  const std::string output = service->output();
  for (auto at = output.find("publish failed"); at != std::string::npos; at = output.find("publish failed", at + 1))
    ++failed;
  std::printf("  replies the service failed to publish: %zu\n", failed);
  const std::string broker_log = broker.log();
  for (std::size_t at = 0; (at = broker_log.find("Outgoing messages are being dropped for client ", at)) != std::string::npos;) {
    auto end = broker_log.find('\n', at);
    std::printf("  broker: %s\n", broker_log.substr(at, end - at).c_str());
    at = end;
  }
  std::printf("resident memory of the service\n");
  std::printf("  before the flood (after warm-up):    %ld KiB\n", rss_before);
  std::printf("  peak during the flood (sampled):     %ld KiB\n", rss_peak.load());
  std::printf("  high-water mark before / after:      %ld / %ld KiB\n", hwm_before, hwm_after);
  std::printf("  after the flood:                     %ld KiB\n", rss_after);
  std::printf("  growth (peak over before):           %.1f MiB  (target < 64 MiB)\n",
              (std::max(rss_peak.load(), hwm_after) - rss_before) / 1024.0);
  service->process().signal(SIGINT);
  service->wait_exit(seconds(10));
  return replies.load() == kRequests ? 0 : 1;
}
