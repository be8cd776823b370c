// The legacy sessions through a real broker: the identify loop behind
// "enable"/"disable" and the auto-retrying enrollment.

#include "mqtt_fixture.hpp"

#include <nlohmann/json.hpp>

namespace whorlnode::testing {
namespace {

constexpr auto kSessionWait = 5s;

// The parameters of every CmosLed command the reader got, in order.
std::vector<std::uint32_t> led_commands(const reader_sim::Simulator& sim) {
  std::vector<std::uint32_t> out;
  for (const auto& c : sim.command_log()) {
    if (c.command == DeviceCommand::CmosLed) out.push_back(c.parameter);
  }
  return out;
}

TEST_F(MqttServiceTest, EnableTwiceRunsOneIdentifyLoopUntilDisable) {
  storage->put({"alice", 5, std::nullopt});
  sim.set_slot(5, reader_sim::Simulator::template_for("alice"));
  start_service();
  client->publish("/whorlnode/enable", "");
  client->publish("/whorlnode/enable", "ignored payload");
  ASSERT_TRUE(wait_log("enable: identify session already active; ignored"));
  sim.press("alice");
  auto identified = client->wait_for("/whorlnode/identified", kSessionWait);
  ASSERT_TRUE(identified);
  EXPECT_EQ(identified->payload, R"({"user":{"position":5,"rut":"alice"}})");
  ASSERT_TRUE(client->wait_for("/whorlnode/v2/event/identified", kSessionWait));
  ASSERT_TRUE(wait_log("identify loop: identified"));
  EXPECT_EQ(logs.find("identify loop: identified")[0].field("user_id"), "alice");
  sim.lift();

  client->publish("/whorlnode/disable", "");
  ASSERT_TRUE(wait_log("cancelled active session"));
  EXPECT_EQ(field_values("cancelled active session", "kind"), (std::vector<std::string>{"Identify"}));
  EXPECT_EQ(logs.find("identify loop started").size(), 1u);
  ASSERT_TRUE(poll_until([&] { return !led_commands(sim).empty() && led_commands(sim).back() == 0; }, kSessionWait));
  EXPECT_FALSE(sim.led_on());
}

TEST_F(MqttServiceTest, DisableWithNothingActiveStillSwitchesTheLightOff) {
  start_service();
  sim.clear_command_log();
  client->publish("/whorlnode/disable", "");
  ASSERT_TRUE(wait_log("disable: stopping active session"));
  ASSERT_TRUE(poll_until([&] { return led_commands(sim) == std::vector<std::uint32_t>{0}; }, kSessionWait));
  EXPECT_FALSE(logs.contains("cancelled active session"));
}

TEST_F(MqttServiceTest, EnableDuringLegacyEnrollmentAbortsIt) {
  start_service();
  sim.clear_command_log();
  // Nobody touches the sensor: the enrollment waits for the first press.
  client->publish("/whorlnode/enroll", R"({"user":"u1"})");
  ASSERT_TRUE(wait_log("enroll session started"));
  EXPECT_EQ(field_values("enroll: starting enrollment session with auto-retry", "request"),
            (std::vector<std::string>{R"(EnrollUser { user_id: "u1" })"}));
  ASSERT_TRUE(poll_until([&] { return sim.count(DeviceCommand::IsPressFinger) > 2; }, kSessionWait));

  client->publish("/whorlnode/enable", "");
  ASSERT_TRUE(wait_log("identify loop started"));
  EXPECT_EQ(field_values("cancelled active session", "kind"), (std::vector<std::string>{"Enroll"}));
  // The light went off between the sessions: after the enrollment's last
  // poll and before the identification switched it on again.
  ASSERT_TRUE(poll_until(
      [&] {
        auto leds = led_commands(sim);
        return std::count(leds.begin(), leds.end(), 1u) >= 2;
      },
      kSessionWait));
  auto leds = led_commands(sim);
  auto enroll_light = std::find(leds.begin(), leds.end(), 1u);
  ASSERT_NE(enroll_light, leds.end());
  ASSERT_NE(enroll_light + 1, leds.end());
  EXPECT_EQ(*(enroll_light + 1), 0u);
  // The aborted enrollment published nothing and enrolled nobody. The
  // service publishes in order, so once it has answered a later ping an
  // earlier publication would have arrived.
  ASSERT_TRUE(wait_until_serving());
  EXPECT_TRUE(received([](const std::string& t) {
                return t == "/whorlnode/enroll/success" || t == "/whorlnode/enroll/step/error" || t == "pcb-control";
              }).empty());
  EXPECT_EQ(storage->size(), 0u);
  client->publish("/whorlnode/disable", "");
  ASSERT_TRUE(wait_log("cancelled active session", 2));
}

TEST_F(MqttServiceTest, LegacyEnrollmentSucceedsWithTripleBuzzer) {
  script_finger("thumb");
  start_service();
  client->publish("/whorlnode/enroll", R"({"user":"u1","badge":null})");
  auto success = client->wait_for("/whorlnode/enroll/success", 10s);
  ASSERT_TRUE(success);
  EXPECT_EQ(success->payload, R"({"ok":true})");
  auto buzzer = [&] { return received([](const std::string& t) { return t == "pcb-control"; }); };
  ASSERT_TRUE(poll_until([&] { return buzzer().size() == 4; }, kSessionWait));
  EXPECT_EQ(buzzer(), (std::vector<std::string>{"pcb-control buzzer/single", "pcb-control buzzer/single",
                                                "pcb-control buzzer/single", "pcb-control buzzer/triple"}));
  ASSERT_TRUE(wait_log("mqtt enroll reply sent", 2));
  EXPECT_EQ(field_values("mqtt enroll reply sent", "reply_topic"),
            (std::vector<std::string>{"/whorlnode/enroll/success", "pcb-control"}));
  EXPECT_EQ(storage->at(0)->user_id, "u1");
}

TEST_F(MqttServiceTest, LegacyEnrollmentRetriesAfterBadFingersThenGivesUp) {
  script_finger("thumb");
  // Each attempt of the session ends in BadFinger after the reader's own
  // five refusals of the first step.
  sim.nack_next(DeviceCommand::Enroll1, protocol::NackCode{protocol::NackCode::Kind::BadFinger, 0}, 15);
  start_service();
  client->publish("/whorlnode/enroll", R"({"user":"u1"})");
  ASSERT_TRUE(wait_log("enroll session: giving up", 1, 15s));
  EXPECT_EQ(field_values("enroll session: retryable error, restarting from step 1", "attempt"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(field_values("enroll session: giving up", "attempt"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(field_values("enroll session: giving up", "error"),
            (std::vector<std::string>{"image quality too poor after 5 attempts"}));
  EXPECT_FALSE(logs.contains("mqtt enroll reply sent"));

  // No step was ever accepted, so the only buzzes are the failures' doubles.
  ASSERT_TRUE(poll_until([&] { return received([](const std::string& t) { return t == "pcb-control"; }).size() >= 3; },
                         kSessionWait));
  auto errors = received([](const std::string& t) { return t == "/whorlnode/enroll/step/error"; });
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) {
    EXPECT_EQ(e, R"(/whorlnode/enroll/step/error {"attempts":5,"code":"bad-finger","message":"image quality too poor after 5 attempts"})");
  }
  // Each announcement is followed by the double buzz.
  auto seen = received([](const std::string& t) { return t == "/whorlnode/enroll/step/error" || t == "pcb-control"; });
  std::vector<std::string> after_errors;
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    if (seen[i].starts_with("/whorlnode/enroll/step/error")) after_errors.push_back(seen[i + 1]);
  }
  EXPECT_EQ(after_errors, std::vector<std::string>(3, "pcb-control buzzer/double"));
  EXPECT_EQ(sim.count(DeviceCommand::EnrollStart), 3u);
}

TEST_F(MqttServiceTest, LegacyEnrollmentTimeoutIsNotRetried) {
  dispatcher_timing.finger_wait = 200ms;
  start_service();
  client->publish("/whorlnode/enroll", R"({"badge":"b7","contract":"c1","user":"ignored"})");
  auto error = client->wait_for("/whorlnode/enroll/step/error", kSessionWait);
  ASSERT_TRUE(error);
  auto json = nlohmann::json::parse(error->payload);
  // Badge enrollment needs a resolver, which this service has not: the
  // catch-all legacy code, given up at once.
  EXPECT_EQ(json["code"], "enroll-error");
  ASSERT_TRUE(wait_log("enroll session: giving up"));
  EXPECT_EQ(field_values("enroll session: giving up", "attempt"), (std::vector<std::string>{"1"}));

  client->publish("/whorlnode/enroll", R"({"user":"u2"})");
  ASSERT_TRUE(wait_log("enroll session: giving up", 2));
  EXPECT_EQ(field_values("enroll session: giving up", "attempt"), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(field_values("enroll session: giving up", "error")[1], "enrollment step 1 timed out waiting for press");
  EXPECT_FALSE(logs.contains("enroll session: retryable error, restarting from step 1"));
}

}  // namespace
}  // namespace whorlnode::testing
