// Retained publications: the broker replays them at every subscription, so at
// every start of the service. Commands that change data or start a flow are
// never replayed; switching identification on or off and the sign of life are.

#include "mqtt_fixture.hpp"

#include <algorithm>

namespace whorlnode::testing {
namespace {

constexpr auto kRetainedWait = 5s;

TEST_F(MqttServiceTest, RetainedCommandsAreNotReplayedAtStartup) {
  storage->put({"alice", 5, std::nullopt});
  sim.set_slot(5, reader_sim::Simulator::template_for("alice"));

  struct Retained {
    const char* topic;
    const char* payload;
    bool honoured;
  };
  // Payloads are never empty: an empty retained message only clears the topic.
  const Retained retained[] = {
      {"/whorlnode/delete/all", "all", false},
      {"/whorlnode/delete/one", "5", false},
      {"/whorlnode/enroll", R"({"user":"bob"})", false},
      {"/whorlnode/add_data", "now", false},
      {"/whorlnode/verify_user", R"({"user":"alice"})", false},
      {"/whorlnode/v2/request/wipe", R"({"command":"delete_all"})", false},
      {"/whorlnode/v2/request/hello", R"({"command":"ping"})", false},
      {"/whorlnode/enable", "on", true},
      {"/whorlnode/ping", "?", true},
  };
  // A controller that published everything with the retain flag before the
  // service started, and watches what the service answers from then on.
  MqttTestClient controller(broker.port(), "earlier-controller");
  std::vector<std::string> refused;
  for (const auto& r : retained) {
    controller.publish(r.topic, r.payload, 1, true);
    if (!r.honoured) refused.push_back(r.topic);
  }
  controller.subscribe("#");

  forget_startup_logs = false;
  start_service();
  ASSERT_TRUE(wait_log("retained command ignored", refused.size(), kRetainedWait));
  auto topics = field_values("retained command ignored", "topic");
  std::sort(topics.begin(), topics.end());
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(topics, refused);

  // The harmless ones were honoured: the sign of life was answered and the
  // identification loop runs.
  ASSERT_TRUE(poll_until([&] {
    auto taken = field_values("mqtt request received", "topic");
    return std::find(taken.begin(), taken.end(), "/whorlnode/ping") != taken.end();
  }, kRetainedWait));
  EXPECT_TRUE(wait_log("identify loop started"));

  // Nothing else was taken on: no other request (but the fixture's own
  // readiness probe), no answer, nothing deleted or enrolled.
  for (const auto& topic : field_values("mqtt request received", "topic"))
    EXPECT_TRUE(topic == "/whorlnode/ping" || topic == "/whorlnode/v2/request/ready") << topic;
  EXPECT_FALSE(logs.contains("enroll session started"));
  for (const auto& m : controller.messages()) {
    if (m.retained) continue;
    EXPECT_FALSE(m.topic.starts_with("/whorlnode/v2/reply/wipe") || m.topic.starts_with("/whorlnode/v2/reply/hello") ||
                 m.topic.starts_with("/whorlnode/delete/all/") || m.topic.starts_with("/whorlnode/delete/one/") ||
                 m.topic.starts_with("/whorlnode/enroll/") || m.topic == "/whorlnode/data_sync")
        << m.topic << " " << m.payload;
  }
  EXPECT_TRUE(storage->at(5).has_value());
  EXPECT_EQ(storage->size(), 1u);
  EXPECT_TRUE(sim.slot(5).has_value());
  for (const auto& c : sim.command_log()) {
    EXPECT_NE(c.command, DeviceCommand::DeleteAll);
    EXPECT_NE(c.command, DeviceCommand::DeleteId);
  }

  // The same commands published live still work, retain flag or not: the
  // broker clears the flag for subscriptions that already exist.
  controller.publish("/whorlnode/delete/one", "5", 1, true);
  EXPECT_TRUE(controller.wait_for("/whorlnode/delete/one/success", kRetainedWait));
  EXPECT_TRUE(poll_until([&] { return !storage->at(5).has_value(); }, kRetainedWait));
}

}  // namespace
}  // namespace whorlnode::testing
