// How soon an identification at a door reaches the console's pages: from the
// door's v2 event leaving its client, through a real mosquitto as the site's
// central broker, to the console's push for the pages, and then on to a
// page's WebSocket through the real server (logged in as a browser is).
// Target: under 100 ms to the page.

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
#include "console/server.hpp"
#include "unit/console/console_fixture.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_client.hpp"

namespace {

using namespace whorlnode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEvents = 300;

void print_figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("  median %.2f ms, 99th percentile %.2f ms, worst %.2f ms (target < 100 ms)\n", ms[ms.size() / 2],
              ms[ms.size() * 99 / 100], ms.back());
}

std::string identified_topic(int i) {
  return "site/door-" + std::to_string(i % 3 + 1) + "/whorlnode/v2/event/identified";
}
std::string identified_payload(int i) {
  return R"({"position":)" + std::to_string(i % 50) + R"(,"user_id":"user-)" + std::to_string(i) + "\"}";
}

// The same events to a page: the site under the real server, one page
// logged in with its WebSocket open.
int time_to_page(const console::SiteSettings& settings, testing::MqttTestClient& door) {
  std::printf("console live pushes: %d identifications, event to a page's WebSocket\n", kEvents);
  auto site = console::open_bus_site(settings, console::BusTiming{});
  if (!site) {
    std::printf("  the site does not open: %s\n", site.error().message.c_str());
    return 1;
  }
  console::testing::TempDir dir;
  const auto users = dir.file("users", console::testing::test_users_file_text());
  dir.file("web/index.html", "<!doctype html><title>console</title>");
  console::ServerSettings server_settings;
  server_settings.listen_port = 0;
  server_settings.users_file = users;
  server_settings.web_dir = dir.path() / "web";
  auto accounts = console::load_accounts(users);
  if (!accounts) {
    std::printf("  the users file does not load: %s\n", accounts.error().c_str());
    return 1;
  }
  auto server = console::Server::start(server_settings, std::move(*accounts), **site);
  if (!server) {
    std::printf("  the server does not start: %s\n", server.error().c_str());
    return 1;
  }
  const auto login = console::testing::http({.method = "POST",
                                             .url = (*server)->url() + "/api/login",
                                             .body = R"({"user":"olga","password":"olga-pass"})",
                                             .content_type = "application/json",
                                             .origin = (*server)->url()});
  const std::string cookie = login.header("set-cookie");
  const auto at = cookie.find("whorlnode_session=");
  if (login.status != 200 || at == std::string::npos) {
    std::printf("  the login fails: %ld %s\n", login.status, login.body.c_str());
    return 1;
  }
  const auto begin = at + std::string("whorlnode_session=").size();
  const std::string token = cookie.substr(begin, cookie.find(';', begin) - begin);
  console::testing::WsClient page((*server)->port(), token, (*server)->url());
  if (page.status() != 101) {
    std::printf("  the WebSocket is refused: %d\n", page.status());
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < kEvents; ++i) {
    const auto sent = Clock::now();
    door.publish_nowait(identified_topic(i), identified_payload(i));
    // hello and the doors come first, and doors again whenever one changes.
    for (;;) {
      auto m = page.next();
      if (!m) {
        std::printf("  event %d did not reach the page within 5 s\n", i);
        return 1;
      }
      if (m->value("type", "") == "live") break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  print_figures(std::move(ms));
  return 0;
}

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
    {
      std::lock_guard lock(mutex);
      sent = Clock::now();
    }
    door.publish_nowait(identified_topic(i), identified_payload(i));
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, 2s, [&] { return seen == i + 1; })) {
      std::printf("  event %d was not pushed within 2 s\n", i);
      return 1;
    }
  }
  print_figures(ms);
  site->reset();
  return time_to_page(settings, door);
}
