#pragma once
// The broker's ingress loop, split as its events are: what happens to the
// connection (acknowledged, subscriptions answered, failed, lost) and what an
// incoming message starts (a session command or a message task). The loop
// itself, in broker.cpp, only reads the next event and hands it on.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "dispatcher/handle.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/mqtt_client.hpp"
#include "mqtt/publisher.hpp"
#include "mqtt/sessions.hpp"
#include "status/status_board.hpp"

namespace whorlnode::mqtt::ingress {

using RunResult = std::expected<void, BrokerError>;

// The requests taken on and not yet answered. The ingress loop and the
// message tasks share it on the one event-loop thread.
struct WaitingRequests {
  std::size_t count = 0;
};

// What the ingress loop holds across events. Event-loop thread only.
struct State {
  asio::any_io_executor executor;
  SessionCommandSender sessions;
  dispatcher::DispatcherHandle handle;
  std::shared_ptr<MqttClient> client;
  std::function<void()> on_subscribed;
  std::shared_ptr<status::StatusBoard> board;
  // Subscriptions the broker has acknowledged so far.
  std::size_t acknowledged = 0;
  std::shared_ptr<WaitingRequests> waiting = std::make_shared<WaitingRequests>();
  // Answers to requests refused for the bound.
  std::shared_ptr<PublishBacklog> busy_replies;
};

// Logs the failure of the connection and gives the loop's result for it.
RunResult connection_failed(const std::string& text);

// Every event but an incoming message. None: the loop goes on; otherwise it
// ends with that result.
std::optional<RunResult> on_connection_event(State& state, const MqttEvent& event);

// One incoming message: refused, handed to the session task, or given a
// message task; never waits.
void on_message(State& state, mqtt_event::Message message);

}  // namespace whorlnode::mqtt::ingress
