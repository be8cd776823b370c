#pragma once
// Sending publications: what the broker's tasks and the session task share.

#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "mqtt/codec.hpp"
#include "mqtt/mqtt_client.hpp"

namespace whorlnode::mqtt {

// Every line of the MQTT side is logged under this one target.
inline constexpr std::string_view kBrokerTarget = "whorlnode::transport::broker";

// Every subscription and publication of the service uses QoS 1.
inline constexpr int kQos = 1;

// QoS 1, not retained. Waits only until the client has taken the message into
// its outgoing queue; a refusal is logged ("publish failed") and the message dropped.
asio::awaitable<void> publish(std::shared_ptr<MqttClient> client, Publication publication);

// Publishes each in order; with a `sent_line`, logs that line with the topic
// ("reply_topic") before each one.
asio::awaitable<void> publish_all(std::shared_ptr<MqttClient> client, std::vector<Publication> publications,
                                  std::string_view sent_line = {});

}  // namespace whorlnode::mqtt
