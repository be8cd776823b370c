// An incoming message as the ingress loop meets it, and the message task
// that serves a request without holding up the loop.

#include "mqtt/ingress.hpp"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "mqtt/codec.hpp"
#include "mqtt/router.hpp"
#include "support/log.hpp"

namespace whorlnode::mqtt::ingress {
namespace {


// One place among the waiting requests, held by a message task until it ends.
class WaitingPlace {
 public:
  explicit WaitingPlace(std::shared_ptr<WaitingRequests> waiting) : waiting_(std::move(waiting)) { ++waiting_->count; }
  WaitingPlace(WaitingPlace&&) noexcept = default;
  WaitingPlace& operator=(WaitingPlace&&) = delete;
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  ~WaitingPlace() {
    if (waiting_) --waiting_->count;
  }

 private:
  std::shared_ptr<WaitingRequests> waiting_;
};

std::string busy_reason() {
  return fmt::format("service busy: {} requests are already waiting for the reader; try again later",
                     kMaxWaitingRequests);
}

// A request refused for the bound: logged, and a v2 client still gets its one
// reply; a legacy request has nowhere to be answered.
void refuse_busy(const std::string& topic, const ReplyRoute& route, PublishBacklog& replies) {
  WLOG_WARN(kBrokerTarget, "request refused: service busy", {"topic", topic});
  for (auto& p : invalid_request_publications(route, busy_reason())) replies.push(std::move(p));
}

asio::awaitable<void> handle_request(std::string topic, inbound::Dispatch dispatch, dispatcher::DispatcherHandle handle,
                                     std::shared_ptr<MqttClient> client) {
  WLOG_INFO(kBrokerTarget, "mqtt request received", {"topic", topic},
            {"request", dispatcher::debug_string(dispatch.request)});
  const auto* row = topics::find_legacy(topic);
  if (row && !row->started.empty()) {
    // Tells the client the request was taken on before it starts. A named
    // local: g++ 12 mishandles a braced temporary inside a co_await expression
    // (it is destroyed twice).
    Publication started{std::string(row->started), R"({"ok":true})"};
    co_await publish(client, std::move(started));
  }
  auto answer = co_await handle.request(std::move(dispatch.request), origin_of(dispatch.route));
  auto publications = reply_publications(dispatch.route, answer);
  co_await publish_all(client, std::move(publications), "mqtt reply sent");
}

// Answered from what the service already knows: nothing goes to the reader
// and nothing waits behind a request that holds it.
asio::awaitable<void> answer_status(std::string topic, inbound::Status query,
                                    std::shared_ptr<const status::StatusBoard> board,
                                    std::shared_ptr<MqttClient> client) {
  WLOG_INFO(kBrokerTarget, "mqtt request received", {"topic", topic}, {"request", "Status"});
  co_await publish_all(std::move(client), status_publications(query.route, *board), "mqtt reply sent");
}

// One per incoming request, so that the ingress loop never waits on the dispatcher.
// `place` is held for a request until it has been answered.
asio::awaitable<void> message_task(std::string topic, Inbound in, dispatcher::DispatcherHandle handle,
                                   std::shared_ptr<MqttClient> client, std::shared_ptr<const status::StatusBoard> board,
                                   [[maybe_unused]] std::optional<WaitingPlace> place) {
  if (auto* dispatch = std::get_if<inbound::Dispatch>(&in)) {
    co_await handle_request(std::move(topic), std::move(*dispatch), std::move(handle), std::move(client));
  } else if (auto* query = std::get_if<inbound::Status>(&in)) {
    co_await answer_status(std::move(topic), std::move(*query), std::move(board), std::move(client));
  } else if (std::holds_alternative<inbound::Ignored>(in)) {
    WLOG_DEBUG(kBrokerTarget, "ignored topic", {"topic", topic});
  } else if (auto* invalid = std::get_if<inbound::Invalid>(&in)) {
    WLOG_WARN(kBrokerTarget, "invalid payload", {"topic", topic}, {"reason", invalid->reason});
    auto publications = invalid_request_publications(invalid->route, invalid->reason);
    co_await publish_all(std::move(client), std::move(publications));
  } else {
    WLOG_DEBUG(kBrokerTarget, "session command outside the session task; ignored", {"topic", topic});
  }
}

std::optional<SessionCommand> session_command_of(Inbound& in) {
  if (std::holds_alternative<inbound::Enable>(in)) return SessionCommand{session_command::Enable{}};
  if (std::holds_alternative<inbound::Disable>(in)) return SessionCommand{session_command::Disable{}};
  if (auto* enroll = std::get_if<inbound::Enroll>(&in))
    return SessionCommand{session_command::Enroll{std::move(enroll->request), std::move(enroll->route)}};
  return std::nullopt;
}

// Whether the message is turned away before it is decoded: past the bound,
// or when its payload was dropped on arrival, a request is refused unread, as
// a flood must cost less than the work it asks for. A session command whose
// payload matters cannot be read without it; one that needs no payload
// (enable, disable) still goes through.
bool refused_unread(State& state, const mqtt_event::Message& message) {
  if (!message.shed && state.waiting->count < kMaxWaitingRequests) return false;
  if (auto route = request_route(message.topic)) {
    refuse_busy(message.topic, *route, *state.busy_replies);
    return true;
  }
  const auto* row = topics::find_legacy(message.topic);
  if (message.shed && row && row->carries != topics::Carries::Nothing) {
    WLOG_WARN(kBrokerTarget, "request refused: service busy", {"topic", message.topic});
    return true;
  }
  return false;
}

}  // namespace

void on_message(State& state, mqtt_event::Message message) {
  if (message.retained && !topics::honours_retained(message.topic)) {
    WLOG_WARN(kBrokerTarget, "retained command ignored", {"topic", message.topic});
    return;
  }
  if (refused_unread(state, message)) return;
  // The client library takes packets of any size; ours are bounded, and
  // an oversized one is refused alone without touching the connection.
  Inbound in = decode_publication(message.topic, message.payload, message.qos);
  if (auto command = session_command_of(in)) {
    if (state.sessions.receiver_gone()) {
      WLOG_WARN(kBrokerTarget, "session task gone; command dropped", {"topic", message.topic});
    } else if (!state.sessions.try_send(std::move(*command))) {
      WLOG_WARN(kBrokerTarget, "request refused: service busy", {"topic", message.topic});
    }
    return;
  }
  std::optional<WaitingPlace> place;
  if (std::holds_alternative<inbound::Dispatch>(in)) place.emplace(state.waiting);
  auto task = message_task(std::move(message.topic), std::move(in), state.handle, state.client, state.board,
                           std::move(place));
  asio::co_spawn(state.executor, std::move(task), asio::detached);
}

}  // namespace whorlnode::mqtt::ingress
