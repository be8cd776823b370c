#pragma once
// Sending publications: what the broker's tasks and the session task share.

#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mqtt/publication.hpp"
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

// Publications nobody waits for (the answers to requests refused in a flood),
// kept in order and handed to the client as its queue makes room: each costs
// its few bytes here, and one timer serves them all, where a task per answer
// would cost a coroutine frame and a timer each. QoS 1, not retained; a
// refusal by the client is logged ("publish failed") as by `publish`.
// Event-loop thread only.
class PublishBacklog : public std::enable_shared_from_this<PublishBacklog> {
 public:
  PublishBacklog(asio::any_io_executor executor, std::shared_ptr<MqttClient> client)
      : executor_(std::move(executor)), client_(std::move(client)) {}

  void push(Publication publication);
  std::size_t size() const { return items_.size(); }

 private:
  // Holds the backlog alive until it is empty.
  static asio::awaitable<void> drain(std::shared_ptr<PublishBacklog> self);

  asio::any_io_executor executor_;
  std::shared_ptr<MqttClient> client_;
  std::deque<Publication> items_;
  bool draining_ = false;
};

}  // namespace whorlnode::mqtt
