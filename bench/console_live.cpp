// How soon an identification at a door reaches the console's pages: from the
// door's v2 event leaving its client to the console's push for the pages,
// through a real mosquitto as the site's central broker. Target: under
// 100 ms.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/bus_site.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_client.hpp"

namespace {

using namespace whorlnode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEvents = 300;

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("console live pushes: %d identifications at one of 3 doors, event to push\n", kEvents);
  testing::MosquittoBroker broker;
  testing::MqttTestClient door(broker.port(), "bench-door");
  for (const char* name : {"door-1", "door-2", "door-3"})
    door.publish(std::string("site/") + name + "/bridge/state", "1", 1, true);

  console::SiteSettings settings;
  settings.mqtt_port = broker.port();
  settings.couchdb_url = "http://127.0.0.1:1";  // no trail here: only the bus is timed
  auto site = console::open_bus_site(settings, console::BusTiming{});
  if (!site) {
    std::printf("  the site does not open: %s\n", site.error().message.c_str());
    return 1;
  }
  std::mutex mutex;
  std::condition_variable arrived;
  int seen = 0;
  std::vector<double> ms;
  Clock::time_point sent;
  (*site)->on_push([&](const nlohmann::json& m) {
    if (m.value("type", "") != "live") return;
    std::lock_guard lock(mutex);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    ++seen;
    arrived.notify_all();
  });
  std::this_thread::sleep_for(300ms);  // the retained states are in
  for (int i = 0; i < kEvents; ++i) {
    const std::string topic = "site/door-" + std::to_string(i % 3 + 1) + "/whorlnode/v2/event/identified";
    const std::string payload = R"({"position":)" + std::to_string(i % 50) + R"(,"user_id":"user-)" + std::to_string(i) + "\"}";
    {
      std::lock_guard lock(mutex);
      sent = Clock::now();
    }
    door.publish_nowait(topic, payload);
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, 2s, [&] { return seen == i + 1; })) {
      std::printf("  event %d was not pushed within 2 s\n", i);
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  median %.2f ms, 99th percentile %.2f ms, worst %.2f ms (target < 100 ms)\n", ms[ms.size() / 2],
              ms[ms.size() * 99 / 100], ms.back());
  return 0;
}
