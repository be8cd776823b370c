#pragma once
// The service's connection to the MQTT broker: connect, subscribe, then the
// ingress loop, one message task per request, the event forwarder and the
// session task, until the connection fails.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "dispatcher/handle.hpp"
#include "mqtt/mqtt_client.hpp"
#include "mqtt/publisher.hpp"
#include "mqtt/sessions.hpp"
#include "mqtt/topics.hpp"
#include "status/status_board.hpp"

namespace whorlnode::mqtt {

// The MQTT client's one-word name in error texts and log lines.
inline constexpr std::string_view kClientName = "paho";

struct BrokerConfig {
  std::string host;
  std::string client_id;
  std::chrono::seconds keep_alive{10};
  std::uint16_t port = 1883;
  // User name, password and TLS; the default is anonymous plain TCP.
  MqttSecurity security{};
  // Called once, on the event loop, when the broker has acknowledged every
  // subscription: from then on a request published by anyone is received.
  std::function<void()> on_subscribed;
  // What the `status` command reports; the broker writes its connection and
  // the session task its session there. None: the broker keeps its own.
  std::shared_ptr<status::StatusBoard> status = nullptr;
};

struct BrokerTiming {
  std::chrono::milliseconds connect_timeout{30000};
  SessionTiming session;
};

struct BrokerError {
  enum class Kind : std::uint8_t { Connection, Client };
  Kind kind = Kind::Connection;
  std::string inner;  // the display text of the client's error

  static BrokerError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static BrokerError client(std::string text) { return {Kind::Client, std::move(text)}; }

  // "MQTT connection error: ..." or "paho client error: ..."
  std::string message() const;
  std::string_view kind_name() const;  // "Connection", "Client"
};

// Every topic filter subscribed, in order, each at QoS 1 (from the topic table).
using topics::kSubscriptions;

// Runs until the ingress loop or the event forwarder ends; tasks still running
// then are left running.
asio::awaitable<std::expected<void, BrokerError>> run(BrokerConfig config, dispatcher::DispatcherHandle handle,
                                                      BrokerTiming timing = {});

// The event forwarder: publishes every dispatcher event until the event
// channel closes; a lag is logged once per gap and forwarding goes on.
// After a Fatal event the forwarder ends only once the broker has acknowledged
// what was published, the connection is gone, or `fatal_flush_limit` passed.
asio::awaitable<std::monostate> forward_events(dispatcher::EventReceiver events, std::shared_ptr<MqttClient> client,
                                              std::chrono::milliseconds fatal_flush_limit = std::chrono::seconds(1));
}  // namespace whorlnode::mqtt
