// A client publishing requests faster than the reader serves them: the
// requests waiting for the reader are bounded, and every v2 request still
// gets exactly one reply.

#include "mqtt_fixture.hpp"

#include <future>
#include <map>

#include <asio/post.hpp>

namespace whorlnode::testing {
namespace {

TEST_F(MqttServiceTest, AFloodDuringAnIdentificationIsBoundedAndEveryV2RequestAnswered) {
  // Nobody touches the sensor until the test says so: the identification
  // holds the reader through the whole flood.
  dispatcher_timing.first_touch_wait = 120s;
  start_service("/whorlnode/v2/reply/#");
  client->publish("/whorlnode/v2/request/hold", R"({"command":"identify_once"})");
  ASSERT_TRUE(wait_log("mqtt request received"));

  constexpr std::size_t kFlood = 3000;
  for (std::size_t i = 0; i < kFlood; ++i) client->publish("/whorlnode/v2/request/f" + std::to_string(i), "");
  // The identification holds one of the places; past the bound the answers
  // come at once, while the reader is still held.
  constexpr std::size_t kTaken = mqtt::kMaxWaitingRequests - 1;
  constexpr std::size_t kRefused = kFlood - kTaken;
  ASSERT_TRUE(client->wait_count(kRefused, 60s)) << client->messages().size();
  ASSERT_TRUE(wait_log("request refused: service busy", kRefused));
  const std::string busy = R"({"ok":false,"error":{"code":"invalid-request","message":"service busy: )" +
                           std::to_string(mqtt::kMaxWaitingRequests) +
                           R"( requests are already waiting for the reader; try again later"}})";
  for (const auto& m : client->messages()) EXPECT_EQ(m.payload, busy) << m.topic;

  // A legacy request past the bound is logged and dropped.
  client->publish("/whorlnode/ping", "");
  ASSERT_TRUE(wait_log("request refused: service busy", kRefused + 1));
  EXPECT_EQ(field_values("request refused: service busy", "topic").back(), "/whorlnode/ping");

  // The touch ends the identification; the requests that waited are served.
  sim.press("nobody");
  ASSERT_TRUE(client->wait_count(kFlood + 1, 60s)) << client->messages().size();
  std::map<std::string, int> replies;
  std::size_t pongs = 0;
  for (const auto& m : client->messages()) {
    ++replies[m.topic];
    if (m.payload == R"({"ok":true,"result":{"kind":"pong"}})") ++pongs;
  }
  EXPECT_EQ(replies.size(), kFlood + 1);
  for (const auto& [topic, count] : replies) EXPECT_EQ(count, 1) << topic;
  EXPECT_EQ(pongs, kTaken);
  EXPECT_EQ(replies.count("/whorlnode/v2/reply/hold"), 1u);

  // Every place was given back.
  client->clear();
  client->publish("/whorlnode/v2/request/after", "");
  auto after = client->wait_for("/whorlnode/v2/reply/after", 5s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, R"({"ok":true,"result":{"kind":"pong"}})");
}

// While the event loop is behind, what arrives meanwhile is held up to a
// budget of bytes; past it a request keeps only its topic and is answered
// busy, so a flood cannot fill the memory even before any request reaches
// the dispatcher, and every v2 request is still answered once.
TEST_F(MqttServiceTest, PayloadsArrivingWhileTheEventLoopIsBehindAreHeldOnlyUpToABudget) {
  start_service("/whorlnode/v2/reply/#");
  std::promise<void> release;
  asio::post(io, [held = release.get_future().share()] { held.wait(); });

  constexpr std::size_t kCount = 800;  // some 8 MB, twice the budget
  std::vector<std::string> topics;
  for (std::size_t i = 0; i < kCount; ++i) topics.push_back("/whorlnode/v2/request/b" + std::to_string(1000 + i));
  const std::string head = R"({"command":"ping","pad":")";
  const std::string tail = R"("})";
  std::size_t room = 0;
  while (mqtt::publish_packet_size(topics[0], head.size() + tail.size() + room + 1, 1) <= mqtt::kMaxPacketSize) ++room;
  const std::string payload = head + std::string(room, 'p') + tail;
  // The test client gets its own copy of every request from the broker, as
  // the service does: once it has them all, the service has had its chance.
  client->subscribe("/whorlnode/v2/request/#");
  auto count = [this](std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& m : client->messages()) n += m.topic.starts_with(prefix);
    return n;
  };
  for (const auto& topic : topics) client->publish(topic, payload);
  ASSERT_TRUE(poll_until([&] { return count("/whorlnode/v2/request/") == kCount; }, 30s));
  std::this_thread::sleep_for(500ms);
  release.set_value();

  ASSERT_TRUE(poll_until([&] { return count("/whorlnode/v2/reply/") >= kCount; }, 30s));
  std::map<std::string, int> replies;
  std::size_t pongs = 0, busy = 0;
  for (const auto& m : client->messages()) {
    if (!m.topic.starts_with("/whorlnode/v2/reply/")) continue;
    ++replies[m.topic];
    if (m.payload == R"({"ok":true,"result":{"kind":"pong"}})") ++pongs;
    if (m.payload.find("\"message\":\"service busy: ") != std::string::npos) ++busy;
  }
  EXPECT_EQ(replies.size(), kCount);
  for (const auto& [topic, count] : replies) EXPECT_EQ(count, 1) << topic;
  EXPECT_EQ(pongs + busy, kCount);
  // No more payloads were held than the budget takes.
  EXPECT_LE(pongs, mqtt::kPendingMessageBudget / mqtt::message_cost(topics[0].size(), payload.size()));
  EXPECT_GT(busy, 0u);
}

}  // namespace
}  // namespace whorlnode::testing
