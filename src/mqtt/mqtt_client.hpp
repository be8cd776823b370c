#pragma once
// The MQTT 3.1.1 client under the broker task: Eclipse Paho's async client
// behind a small wrapper. Paho runs its own threads; none of them touches
// service state. Every Paho callback is posted into the event loop and lands
// in a queue that the ingress loop reads, so the loop sees the connection's
// life as a stream of events.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "support/bounded_queue.hpp"
#include "mqtt/connect_security.hpp"
#include "mqtt/publication.hpp"
#include "mqtt/topics.hpp"

namespace mqtt {
class async_client;
}

namespace whorlnode::mqtt {

struct ConnectListener;
struct SubscribeListener;

inline constexpr std::string_view kPahoTarget = "paho";

struct MqttSettings {
  std::string host;
  std::uint16_t port = 1883;
  std::string client_id;
  std::chrono::seconds keep_alive{10};
  std::chrono::milliseconds connect_timeout{30000};
  int max_inflight = 100;
  int outgoing_queue = 64;
  std::string will_topic{topics::kDisconnected};  // empty: no last will
  MqttSecurity security{};
};

// What the connection reports, in order.
namespace mqtt_event {
struct Connected {};
struct ConnectFailed {
  std::string text;
};
struct ConnectionLost {
  std::string text;
};
// The broker acknowledged a subscription, or refused it (or the client gave up on it).
struct Subscribed {
  std::string filter;
};
struct SubscribeRefused {
  std::string filter;
  std::string text;
};
struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  // Set when the broker replays a message it kept for new subscriptions.
  bool retained = false;
  // Set when the payload was dropped on arrival because the event loop was
  // too far behind (see kPendingMessageBudget); the topic is all there is.
  bool shed = false;
  // The message's share of the budget, given back when the last copy is dropped.
  std::shared_ptr<void> place;
};
}  // namespace mqtt_event
using MqttEvent = std::variant<mqtt_event::Connected, mqtt_event::ConnectFailed, mqtt_event::ConnectionLost,
                               mqtt_event::Message, mqtt_event::Subscribed, mqtt_event::SubscribeRefused>;

using MqttEventReceiver = support::QueueReceiver<MqttEvent>;

// Why the client refused a request: Paho's return code and its text.
struct MqttClientError {
  int code = 0;
  std::string text;
  std::string message() const { return text; }
};

// Shared by every task of the broker (clients hold a std::shared_ptr). Must be
// created and used on the event-loop thread; Paho calls never block here
// (nothing waits on a Paho token).
class MqttClient {
 public:
  // Creates the client; nothing is sent before connect(). The receiver gets
  // every connection event from then on.
  static std::expected<std::pair<std::shared_ptr<MqttClient>, MqttEventReceiver>, MqttClientError> create(
      asio::any_io_executor executor, MqttSettings settings);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts connecting; the outcome arrives as Connected or ConnectFailed.
  std::expected<void, MqttClientError> connect();
  // Queues the subscription; the broker's answer arrives later as Subscribed
  // or SubscribeRefused.
  std::expected<void, MqttClientError> subscribe(std::string_view filter, int qos);
  // Hands the message to the client's outgoing queue; never waits for the
  // broker. Accepted before the connection is up too (queued until then).
  std::expected<void, MqttClientError> publish(const Publication& publication, int qos, bool retain);
  bool is_connected() const;
  // Publications handed over and not yet acknowledged by the broker.
  std::size_t pending_deliveries() const;

  struct Bridge;

 private:
  MqttClient(MqttSettings settings, std::shared_ptr<Bridge> bridge, std::unique_ptr<::mqtt::async_client> client);

  MqttSettings settings_;
  std::shared_ptr<Bridge> bridge_;
  std::unique_ptr<::mqtt::async_client> client_;
  std::unique_ptr<ConnectListener> listener_;
  std::unique_ptr<SubscribeListener> subscribe_listener_;
};

// How many bytes of incoming messages may wait for the event loop. Paho reads
// every message whole and hands it over at once, however far behind the loop
// is; past this budget a message keeps only its topic, so a client that
// publishes faster than the service takes messages in cannot fill the
// process's memory, and still gets an answer ("service busy").
inline constexpr std::size_t kPendingMessageBudget = 4 * 1024 * 1024;

// What one waiting message counts against the budget: its bytes and the
// bookkeeping around them.
constexpr std::size_t message_cost(std::size_t topic_size, std::size_t payload_size) {
  return topic_size + payload_size + 256;
}

// Paho's return code for a full outgoing queue.
inline constexpr int kQueueFullCode = -12;

// Routes Paho's own trace into the log under the target "paho"; done once per
// process, with Paho's level following the log filter at that moment.
void install_paho_log();

}  // namespace whorlnode::mqtt
