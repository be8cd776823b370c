// The event forwarder on its own: a receiver that fell behind the event
// channel, the service's MQTT client, and a real broker.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/log.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_client.hpp"
#include "support/sim_fixture.hpp"
#include "mqtt/broker.hpp"

namespace whorlnode::testing {
namespace {

using namespace std::chrono_literals;

TEST(EventForwarder, LagIsLoggedOnceAndForwardingGoesOn) {
  MosquittoBroker broker;
  MqttTestClient watcher(broker.port(), "watcher");
  watcher.subscribe("/whorlnode/v2/event/#");
  log::Capture logs;
  asio::io_context io;
  {
    mqtt::MqttSettings settings{.host = "127.0.0.1", .port = broker.port(), .client_id = "forwarder"};
    auto created = mqtt::MqttClient::create(io.get_executor(), settings);
    ASSERT_TRUE(created);
    auto client = created->first;
    ASSERT_TRUE(client->connect());

    // 66 events into a channel of 64 before the forwarder reads any: the
    // two oldest are lost. Dropping the sender closes the channel after them.
    std::optional<support::BroadcastSender<dispatcher::DispatcherEvent>> events;
    events.emplace(io.get_executor(), 64);
    auto receiver = events->subscribe();
    for (std::uint64_t i = 0; i < 66; ++i) events->send(dispatcher::event::SyncProgress{i, 66});
    events.reset();

    auto ended = run_on(io, mqtt::forward_events(std::move(receiver), client));
    (void)ended;
    ASSERT_TRUE(watcher.wait_count(64, 5s));
  }
  auto lagged = logs.find("MQTT event forwarder lagged");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].level, log::Level::warn);
  EXPECT_EQ(lagged[0].field("dropped"), "2");
  EXPECT_EQ(logs.find("mqtt event published").size(), 64u);
  EXPECT_TRUE(logs.contains("dispatcher event stream closed — exiting event forwarder"));

  auto got = watcher.messages();
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front().payload, R"({"done":2,"total":66})");
  EXPECT_EQ(got.back().payload, R"({"done":65,"total":66})");
}

}  // namespace
}  // namespace whorlnode::testing

namespace whorlnode::testing {
namespace {

TEST(Publish, OversizedOutgoingMessageIsRefusedAndLogged) {
  log::Capture logs;
  asio::io_context io;
  mqtt::MqttSettings settings{.host = "127.0.0.1", .port = free_tcp_port(), .client_id = "publisher"};
  auto created = mqtt::MqttClient::create(io.get_executor(), settings);
  ASSERT_TRUE(created);
  auto client = created->first;
  mqtt::Publication big{"/whorlnode/identified", std::string(10300, 'x')};
  run_on(io, [](std::shared_ptr<mqtt::MqttClient> c, mqtt::Publication p) -> asio::awaitable<bool> {
    co_await mqtt::publish(std::move(c), std::move(p));
    co_return true;
  }(client, big));
  auto failed = logs.find("publish failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::warn);
  EXPECT_EQ(failed[0].field("topic"), "/whorlnode/identified");
  EXPECT_NE(failed[0].field("error")->find("exceeds the limit of 10240 bytes"), std::string::npos);
  // A message of normal size is taken (queued until a connection exists).
  EXPECT_TRUE(client->publish({"/whorlnode/touched", ""}, 1, false));
}

}  // namespace
}  // namespace whorlnode::testing
