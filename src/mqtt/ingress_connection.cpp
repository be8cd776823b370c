// The connection's events as the ingress loop meets them.

#include "mqtt/ingress.hpp"

#include <variant>

#include "support/log.hpp"

namespace whorlnode::mqtt::ingress {
RunResult connection_failed(const std::string& text) {
  WLOG_ERROR(kBrokerTarget, std::string(kClientName) + " eventloop error; ingress loop exiting", {"error", text});
  return std::unexpected(BrokerError::connection(text));
}

std::optional<RunResult> on_connection_event(State& state, const MqttEvent& event) {
  if (std::holds_alternative<mqtt_event::Connected>(event)) {
    // Paho takes subscriptions only on a live connection, so they go out
    // right after the connection acknowledgement, in this order.
    for (auto filter : kSubscriptions) {
      if (auto sub = state.client->subscribe(filter, kQos); !sub) {
        return std::unexpected(BrokerError::client(sub.error().message()));
      }
    }
    WLOG_INFO(kBrokerTarget, "subscribed to legacy + v2 topics");
    state.board->broker_connected = true;
    return std::nullopt;
  }
  if (const auto* acked = std::get_if<mqtt_event::Subscribed>(&event)) {
    WLOG_DEBUG(kBrokerTarget, "subscription acknowledged", {"topic", acked->filter});
    if (++state.acknowledged == std::size(kSubscriptions) && state.on_subscribed) state.on_subscribed();
    return std::nullopt;
  }
  if (const auto* refused = std::get_if<mqtt_event::SubscribeRefused>(&event)) {
    // Requests on that topic will never arrive; the service still serves
    // the others, but it does not count as ready.
    WLOG_WARN(kBrokerTarget, "subscription refused", {"topic", refused->filter}, {"error", refused->text});
    return std::nullopt;
  }
  if (const auto* failed = std::get_if<mqtt_event::ConnectFailed>(&event)) {
    state.board->broker_connected = false;
    return connection_failed(failed->text);
  }
  if (const auto* lost = std::get_if<mqtt_event::ConnectionLost>(&event)) {
    state.board->broker_connected = false;
    return connection_failed(lost->text);
  }
  // Messages are the other half's (ingress_message.cpp).
  return std::nullopt;
}

}  // namespace whorlnode::mqtt::ingress
