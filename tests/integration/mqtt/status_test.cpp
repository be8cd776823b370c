// The v2 status command through a real broker: answered by the MQTT side from
// the status board while the dispatcher is busy, and following what the
// dispatcher, the sessions and the broker write there.

#include "mqtt_fixture.hpp"

#include <nlohmann/json.hpp>

#include "support/encoding.hpp"

namespace whorlnode::testing {
namespace {

using nlohmann::json;
constexpr auto kStatusWait = 3s;

class StatusTest : public MqttServiceTest {
 protected:
  int asked = 0;

  // Asks for the status and gives the result object.
  json status() {
    const std::string id = "st" + std::to_string(++asked);
    client->publish("/whorlnode/v2/request/" + id, R"({"command":"status"})");
    auto reply = client->wait_for("/whorlnode/v2/reply/" + id, kStatusWait);
    if (!reply) {
      ADD_FAILURE() << "no status answer";
      return json();
    }
    auto envelope = json::parse(reply->payload);
    EXPECT_EQ(envelope["ok"], true) << reply->payload;
    return envelope["result"];
  }
  bool status_until(const std::function<bool(const json&)>& holds) {
    return poll_until([&] { return holds(status()); }, kStatusWait);
  }
};

TEST_F(StatusTest, AnsweredWhileAnEnrollmentWaitsForAFinger) {
  dispatcher_timing.finger_wait = 30s;  // nobody touches the sensor
  board->version = "9.8.7";
  board->mode = "normal";
  board->reader_path = sim.device_path();
  board->reader_baud = 115200;
  board->recorded_slots = [s = storage] { return static_cast<std::uint64_t>(s->size()); };
  storage->put({"bob", 7, std::nullopt});
  start_service("/whorlnode/v2/reply/#");

  client->publish("/whorlnode/v2/request/en", R"({"command":"enroll_user","user_id":"u1"})");
  ASSERT_TRUE(poll_until([&] { return sim.count(DeviceCommand::IsPressFinger) > 2; }, kStatusWait));
  // A ping now queues behind the enrollment; the status does not.
  client->publish("/whorlnode/v2/request/queued", "");
  sim.clear_command_log();
  auto result = status();

  EXPECT_EQ(result["kind"], "status");
  EXPECT_EQ(result["version"], "9.8.7");
  EXPECT_EQ(result["mode"], "normal");
  EXPECT_EQ(result["reader"], (json{{"path", sim.device_path()}, {"baud", 115200}}));
  EXPECT_EQ(result["operation"], "enroll_user");
  EXPECT_EQ(result["slots"], (json{{"recorded", 1}, {"capacity", 3000}}));
  EXPECT_EQ(result["sync"], (json{{"running", false}, {"done", 0}, {"total", 0}, {"last", nullptr}}));
  EXPECT_EQ(result["watcher"], (json{{"last_seq", nullptr}, {"consecutive_failures", 0}}));
  EXPECT_EQ(result["broker"], (json{{"host", "127.0.0.1"},
                                    {"port", broker.port()},
                                    {"client_id", "whorlnode-under-test"},
                                    {"connected", true}}));
  EXPECT_EQ(result["session"], "none");
  EXPECT_TRUE(result["uptime_s"].is_number_unsigned());
  // Nothing else was answered, and the reader heard nothing but the enrollment's polls.
  auto answered = received([](const std::string& t) { return t != "/whorlnode/v2/reply/st1"; });
  EXPECT_TRUE(answered.empty()) << answered.front();
  for (const auto& c : sim.command_log()) EXPECT_EQ(c.command, DeviceCommand::IsPressFinger);
  EXPECT_EQ(field_values("mqtt request received", "request").back(), "Status");
}

TEST_F(StatusTest, FollowsSessionsAndTheLastSync) {
  dispatcher_timing.finger_wait = 30s;  // nobody touches the sensor
  start_service("/whorlnode/v2/reply/#");
  EXPECT_EQ(status()["session"], "none");

  // The legacy enrollment waits for a press: an enrolling session.
  client->publish("/whorlnode/enroll", R"({"user":"u1"})");
  ASSERT_TRUE(status_until([](const json& r) { return r["session"] == "enrolling" && r["operation"] == "enroll_user"; }));
  client->publish("/whorlnode/enable", "");
  ASSERT_TRUE(status_until([](const json& r) { return r["session"] == "identifying"; }));
  client->publish("/whorlnode/disable", "");
  ASSERT_TRUE(status_until([](const json& r) { return r["session"] == "none"; }));

  // Two uploads, the second of a template too short to load.
  const auto good = support::base64_encode(reader_sim::Simulator::template_for("t1"));
  client->publish("/whorlnode/v2/request/sy",
                  json{{"command", "sync_templates"},
                       {"entries", json::array({json{{"position", 1}, {"template", good}},
                                                json{{"position", 2}, {"template", "QUJD"}}})}}
                      .dump());
  ASSERT_TRUE(client->wait_for("/whorlnode/v2/reply/sy", kStatusWait));
  auto sync = status()["sync"];
  EXPECT_EQ(sync["running"], false);
  EXPECT_EQ(sync["last"]["ok"], true);
  EXPECT_EQ(sync["last"]["total"], 2);
  EXPECT_EQ(sync["last"]["failed"], json::array({2}));
  EXPECT_TRUE(sync["last"]["at"].get<std::string>().ends_with("Z"));

  // A sync refused by its planning is shown with the error.
  templates->fail_next(1, "list");
  client->publish("/whorlnode/v2/request/sf", R"({"command":"sync_from_storage"})");
  ASSERT_TRUE(client->wait_for("/whorlnode/v2/reply/sf", kStatusWait));
  auto last = status()["sync"]["last"];
  EXPECT_EQ(last["ok"], false);
  EXPECT_TRUE(last["error"].get<std::string>().starts_with("template store: ")) << last.dump();
}

}  // namespace
}  // namespace whorlnode::testing
