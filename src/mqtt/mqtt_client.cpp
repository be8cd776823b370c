#include "mqtt/mqtt_client.hpp"


#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include <MQTTAsync.h>
#include <asio/post.hpp>
#include <mqtt/async_client.h>

#include "mqtt/tcp_nodelay.hpp"
#include "support/log.hpp"

namespace whorlnode::mqtt {

// Paho threads only ever post into the event loop, and stop doing so once the
// client is going away.
struct MqttClient::Bridge {
  Bridge(asio::any_io_executor ex, support::QueueSender<MqttEvent> s) : executor(std::move(ex)), sender(std::move(s)) {}

  void post(MqttEvent event) {
    std::lock_guard lock(mutex);
    if (closed) return;
    asio::post(executor, [weak = self, event = std::move(event)]() mutable {
      if (auto bridge = weak.lock()) bridge->sender.try_send(std::move(event));
    });
  }

  // Called on a Paho thread, which must never wait for the event loop: Paho
  // holds its own lock while it delivers, and the event loop takes that lock
  // to publish. So past the budget the payload is dropped here and the
  // message goes on as its topic alone, for the ingress loop to refuse.
  void post_message(mqtt_event::Message message) {
    std::size_t cost = message_cost(message.topic.size(), message.payload.size());
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      if (pending_bytes + cost > kPendingMessageBudget) {
        message.payload = std::string();
        message.payload.shrink_to_fit();
        message.shed = true;
        cost = message_cost(message.topic.size(), 0);
      }
      pending_bytes += cost;
    }
    message.place = std::shared_ptr<void>(nullptr, [weak = self, cost](void*) {
      if (auto bridge = weak.lock()) bridge->release(cost);
    });
    post(std::move(message));
  }

  void release(std::size_t cost) {
    std::lock_guard lock(mutex);
    pending_bytes -= cost;
  }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }

  // Set once the bridge is owned by a shared_ptr; lets posted handlers skip
  // a bridge that is gone.
  std::weak_ptr<Bridge> self;

  std::mutex mutex;
  std::size_t pending_bytes = 0;  // of the messages the event loop still holds
  bool closed = false;
  asio::any_io_executor executor;
  support::QueueSender<MqttEvent> sender;  // used on the event-loop thread only
  std::vector<unsigned long> sockets_before_connect;
};

struct ConnectListener : ::mqtt::iaction_listener {
  explicit ConnectListener(std::shared_ptr<MqttClient::Bridge> b, std::string h, std::uint16_t p, MqttSecurity s)
      : bridge(std::move(b)), host(std::move(h)), port(p), security(std::move(s)) {}

  void on_success(const ::mqtt::token&) override {
    // Before anything else goes out on the new connection.
    set_tcp_nodelay_to_peer(host, port, bridge->sockets_before_connect);
    bridge->post(mqtt_event::Connected{});
  }
  void on_failure(const ::mqtt::token& token) override {
    ::mqtt::exception e(token.get_return_code(), token.get_reason_code());
    // Says which refusal it was; a TLS failure may take one more handshake
    // to tell, on this (the client library's) thread, as the service is
    // ending anyway.
    const auto text = connect_failure_text(token.get_return_code(), e.what(), security, host, port);
    bridge->post(mqtt_event::ConnectFailed{"connect failed: " + text});
  }

  std::shared_ptr<MqttClient::Bridge> bridge;
  std::string host;
  std::uint16_t port;
  MqttSecurity security;
};

struct SubscribeListener : ::mqtt::iaction_listener {
  explicit SubscribeListener(std::shared_ptr<MqttClient::Bridge> b) : bridge(std::move(b)) {}

  static std::string filter_of(const ::mqtt::token& token) {
    auto topics = token.get_topics();
    return topics && topics->size() > 0 ? (*topics)[0] : std::string();
  }

  void on_success(const ::mqtt::token& token) override {
    // An MQTT 3.1.1 broker refuses a subscription with the return code 0x80
    // in an otherwise ordinary acknowledgement.
    bool refused = false;
    try {
      const auto response = token.get_subscribe_response();
      for (auto code : response.get_reason_codes()) refused = refused || static_cast<int>(code) >= MQTT_BAD_SUBSCRIBE;
    } catch (const std::exception&) {
      // No response details kept by the client: the acknowledgement stands.
    }
    if (refused) {
      bridge->post(mqtt_event::SubscribeRefused{filter_of(token), "refused by the broker"});
    } else {
      bridge->post(mqtt_event::Subscribed{filter_of(token)});
    }
  }
  void on_failure(const ::mqtt::token& token) override {
    ::mqtt::exception e(token.get_return_code(), token.get_reason_code());
    bridge->post(mqtt_event::SubscribeRefused{filter_of(token), e.what()});
  }

  std::shared_ptr<MqttClient::Bridge> bridge;
};

namespace {

MqttClientError from_exception(const ::mqtt::exception& e) { return MqttClientError{e.get_return_code(), e.what()}; }

std::string server_uri(const MqttSettings& s) { return mqtt::server_uri(s.host, s.port, s.security.tls); }

log::Level paho_level(enum MQTTASYNC_TRACE_LEVELS level) {
  switch (level) {
    case MQTTASYNC_TRACE_MAXIMUM:
    case MQTTASYNC_TRACE_MEDIUM:
    case MQTTASYNC_TRACE_MINIMUM: return log::Level::trace;
    case MQTTASYNC_TRACE_PROTOCOL: return log::Level::debug;
    default: return log::Level::error;
  }
}

extern "C" void paho_trace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  auto ours = paho_level(level);
  if (log::enabled(kPahoTarget, ours)) log::write(ours, kPahoTarget, message ? message : "");
}

}  // namespace

void install_paho_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    MQTTAsync_setTraceCallback(paho_trace);
    auto level = MQTTASYNC_TRACE_ERROR;
    if (log::enabled(kPahoTarget, log::Level::trace)) {
      level = MQTTASYNC_TRACE_MINIMUM;
    } else if (log::enabled(kPahoTarget, log::Level::debug)) {
      level = MQTTASYNC_TRACE_PROTOCOL;
    }
    MQTTAsync_setTraceLevel(level);
  });
}

std::expected<std::pair<std::shared_ptr<MqttClient>, MqttEventReceiver>, MqttClientError> MqttClient::create(
    asio::any_io_executor executor, MqttSettings settings) {
  install_paho_log();
  auto [sender, receiver] =
      support::make_bounded_queue<MqttEvent>(executor, std::numeric_limits<std::size_t>::max());
  auto bridge = std::make_shared<Bridge>(executor, std::move(sender));
  bridge->self = bridge;
  try {
    // Publications are accepted before the connection is up and wait in the
    // client's queue, which holds `outgoing_queue` messages at most.
    ::mqtt::create_options options(MQTTVERSION_3_1_1);
    options.set_send_while_disconnected(true, true);
    options.set_max_buffered_messages(settings.outgoing_queue);
    auto client = std::make_unique<::mqtt::async_client>(server_uri(settings), settings.client_id, options, nullptr);
    client->set_connection_lost_handler([bridge](const std::string& cause) {
      // Paho usually gives no cause here.
      bridge->post(mqtt_event::ConnectionLost{cause.empty() ? std::string("connection lost")
                                                             : "connection lost: " + cause});
    });
    client->set_message_callback([bridge](::mqtt::const_message_ptr message) {
      if (!message) return;
      bridge->post_message(mqtt_event::Message{message->get_topic(), message->get_payload_str(), message->get_qos(),
                                               message->is_retained(), false, nullptr});
    });
    std::shared_ptr<MqttClient> self(new MqttClient(std::move(settings), bridge, std::move(client)));
    return std::make_pair(std::move(self), std::move(receiver));
  } catch (const ::mqtt::exception& e) {
    return std::unexpected(from_exception(e));
  }
}

MqttClient::MqttClient(MqttSettings settings, std::shared_ptr<Bridge> bridge, std::unique_ptr<::mqtt::async_client> client)
    : settings_(std::move(settings)),
      bridge_(std::move(bridge)),
      client_(std::move(client)),
      subscribe_listener_(std::make_unique<SubscribeListener>(bridge_)) {}

MqttClient::~MqttClient() {
  bridge_->close();
  // No DISCONNECT: the broker sees the connection drop and sends the will.
  client_.reset();
}

std::expected<void, MqttClientError> MqttClient::connect() {
  ::mqtt::connect_options options;
  options.set_mqtt_version(MQTTVERSION_3_1_1);
  options.set_clean_session(true);
  options.set_keep_alive_interval(settings_.keep_alive);
  // Paho counts the connect time-out in whole seconds.
  auto connect_timeout = std::chrono::ceil<std::chrono::seconds>(settings_.connect_timeout);
  options.set_connect_timeout(std::max(connect_timeout, std::chrono::seconds(1)));
  options.set_max_inflight(settings_.max_inflight);
  options.set_automatic_reconnect(false);
  if (!settings_.will_topic.empty()) {
    options.set_will(::mqtt::will_options(settings_.will_topic, std::string(), 1, false));
  }
  apply_security(options, settings_.security);
  bridge_->sockets_before_connect = sockets_to_peer(settings_.host, settings_.port);
  listener_ = std::make_unique<ConnectListener>(bridge_, settings_.host, settings_.port, settings_.security);
  try {
    client_->connect(options, nullptr, *listener_);
    return {};
  } catch (const ::mqtt::exception& e) {
    return std::unexpected(from_exception(e));
  }
}

std::expected<void, MqttClientError> MqttClient::subscribe(std::string_view filter, int qos) {
  try {
    client_->subscribe(std::string(filter), qos, nullptr, *subscribe_listener_);
    return {};
  } catch (const ::mqtt::exception& e) {
    return std::unexpected(from_exception(e));
  }
}

std::expected<void, MqttClientError> MqttClient::publish(const Publication& p, int qos, bool retain) {
  auto size = publish_packet_size(p.topic, p.payload.size(), qos);
  if (size > kMaxPacketSize) {
    return std::unexpected(MqttClientError{
        MQTTASYNC_FAILURE, "packet of " + std::to_string(size) + " bytes exceeds the limit of " +
                               std::to_string(kMaxPacketSize) + " bytes"});
  }
  try {
    client_->publish(p.topic, p.payload.data(), p.payload.size(), qos, retain);
    return {};
  } catch (const ::mqtt::exception& e) {
    return std::unexpected(from_exception(e));
  }
}

bool MqttClient::is_connected() const { return client_->is_connected(); }

std::size_t MqttClient::pending_deliveries() const { return client_->get_pending_delivery_tokens().size(); }

}  // namespace whorlnode::mqtt
