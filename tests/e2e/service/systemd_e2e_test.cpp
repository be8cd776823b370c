// The built binary under a stand-in for systemd: a datagram socket named by
// NOTIFY_SOCKET receives the start-up stages, readiness, the watchdog pings
// and the stop.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "reader-sim/simulator.hpp"
#include "support/mosquitto_client.hpp"
#include "support/notify_socket.hpp"
#include "support/service_world.hpp"

using namespace std::chrono_literals;
using namespace whorlnode;
using namespace whorlnode::testing;

namespace {

class SystemdE2E : public ::testing::Test, protected ServiceWorld {
 protected:
  NotifySocket systemd;

  SystemdE2E() : ServiceWorld({.tag = "sd", .log_filter = "corva_whorlnode=info,whorlnode=info"}) {}

  ServiceEnv systemd_env() const {
    auto vars = env();
    vars.set("NOTIFY_SOCKET", systemd.path())
        // Pings every 250 ms.
        .set("WATCHDOG_USEC", "500000");
    return vars;
  }
};

TEST_F(SystemdE2E, ReportsStagesReadinessWatchdogAndStop) {
  ServiceProcess service(systemd_env(), work_dir.string());

  auto ready = systemd.wait_for_line("READY=1", 20s);
  ASSERT_TRUE(ready) << service.output();
  // Ready only once subscribed: a request published now is answered.
  EXPECT_NE(service.find_line(kServingLine), -1);
  MqttTestClient client(broker.port(), "sd-client");
  client.subscribe("/whorlnode/v2/reply/#");
  client.publish("/whorlnode/v2/request/r1", R"({"command":"ping"})");
  auto pong = client.wait_for("/whorlnode/v2/reply/r1", 10s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, R"({"ok":true,"result":{"kind":"pong"}})");

  // The start-up stages in order, then the summary with the readiness.
  std::vector<std::string> statuses;
  for (const auto& m : systemd.messages())
    for (const auto& line : message_lines(m.text))
      if (line.starts_with("STATUS=")) statuses.push_back(line.substr(7));
  const std::vector<std::string> expected = {
      "connecting to CouchDB (enrollment database " + enroll_db + ")",
      "connecting the template store and the normal mode resolver",
      "opening " + sim.device_path() + " at " + std::to_string(sim.baud()) + " baud",
      "starting the dispatcher and the template watcher",
      "connecting to the MQTT broker at 127.0.0.1:" + std::to_string(broker.port()),
      "serving the reader at " + sim.device_path() + " (" + std::to_string(sim.baud()) + " baud) on MQTT 127.0.0.1:" +
          std::to_string(broker.port()) + ", normal mode"};
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(message_lines(ready->text).back(), "STATUS=" + expected.back());
  EXPECT_EQ(systemd.with_line("READY=1").size(), 1u);

  // The watchdog keeps being fed while the service runs.
  const auto pings_at_ready = systemd.with_line("WATCHDOG=1").size();
  EXPECT_TRUE(systemd.wait_until(
      [&](const auto& all) { return count_line(all, "WATCHDOG=1") >= pings_at_ready + 4; }, 10s));
  EXPECT_NE(service.find_line("systemd watchdog enabled interval_ms=500"), -1);

  service.process().signal(SIGINT);
  auto status = service.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(systemd.wait_for_line("STOPPING=1", 2s));
}

TEST_F(SystemdE2E, AStartUpFailureNeverClaimsReadiness) {
  auto vars = systemd_env();
  vars.set(app::env::kMode, "Normal");
  ServiceProcess service(vars, work_dir.string());
  auto status = service.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(systemd.with_line("READY=1").empty());
  EXPECT_TRUE(systemd.with_line("STOPPING=1").empty());
  // The stage it stopped at was reported, and no resolver of a mode that
  // does not exist was announced.
  std::vector<std::string> statuses;
  for (const auto& m : systemd.messages())
    for (const auto& line : message_lines(m.text))
      if (line.starts_with("STATUS=")) statuses.push_back(line.substr(7));
  EXPECT_EQ(statuses, std::vector<std::string>{"connecting to CouchDB (enrollment database " + enroll_db + ")"});
}

}  // namespace
