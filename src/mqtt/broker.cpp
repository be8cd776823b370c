#include "mqtt/broker.hpp"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/log.hpp"
#include "support/task.hpp"
#include "mqtt/router.hpp"
#include "support/overloaded.hpp"

namespace whorlnode::mqtt {
namespace {

using support::overloaded;

constexpr auto kTarget = kBrokerTarget;

using RunResult = std::expected<void, BrokerError>;

// Returns once the broker has acknowledged every publication handed over, the
// connection is gone, or `limit` has passed.
asio::awaitable<void> wait_for_deliveries(const MqttClient& client, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (client.pending_deliveries() != 0 && client.is_connected() && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The requests taken on and not yet answered. The ingress loop and the
// message tasks share it on the one event-loop thread.
struct WaitingRequests {
  std::size_t count = 0;
};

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
  WLOG_WARN(kTarget, "request refused: service busy", {"topic", topic});
  for (auto& p : invalid_request_publications(route, busy_reason())) replies.push(std::move(p));
}

asio::awaitable<void> handle_request(std::string topic, inbound::Dispatch dispatch, dispatcher::DispatcherHandle handle,
                                     std::shared_ptr<MqttClient> client) {
  WLOG_INFO(kTarget, "mqtt request received", {"topic", topic}, {"request", dispatcher::debug_string(dispatch.request)});
  if (topic == topics::kAddData) {
    // Tells the client the reconcile was taken on before it starts.
    Publication started{std::string(topics::kDataSync), R"({"ok":true})"};
    co_await publish(client, std::move(started));
  }
  auto answer = co_await handle.request(std::move(dispatch.request));
  auto publications = reply_publications(dispatch.route, answer);
  co_await publish_all(client, std::move(publications), "mqtt reply sent");
}

// Answered from what the service already knows: nothing goes to the reader
// and nothing waits behind a request that holds it.
asio::awaitable<void> answer_status(std::string topic, inbound::Status query,
                                    std::shared_ptr<const status::StatusBoard> board,
                                    std::shared_ptr<MqttClient> client) {
  WLOG_INFO(kTarget, "mqtt request received", {"topic", topic}, {"request", "Status"});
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
    WLOG_DEBUG(kTarget, "ignored topic", {"topic", topic});
  } else if (auto* invalid = std::get_if<inbound::Invalid>(&in)) {
    WLOG_WARN(kTarget, "invalid payload", {"topic", topic}, {"reason", invalid->reason});
    auto publications = invalid_request_publications(invalid->route, invalid->reason);
    co_await publish_all(std::move(client), std::move(publications));
  } else {
    WLOG_DEBUG(kTarget, "session command outside the session task; ignored", {"topic", topic});
  }
}

std::optional<SessionCommand> session_command_of(Inbound& in) {
  if (std::holds_alternative<inbound::Enable>(in)) return SessionCommand{session_command::Enable{}};
  if (std::holds_alternative<inbound::Disable>(in)) return SessionCommand{session_command::Disable{}};
  if (auto* enroll = std::get_if<inbound::Enroll>(&in))
    return SessionCommand{session_command::Enroll{std::move(enroll->request), std::move(enroll->route)}};
  return std::nullopt;
}

RunResult connection_failed(const std::string& text) {
  WLOG_ERROR(kTarget, std::string(kClientName) + " eventloop error; ingress loop exiting", {"error", text});
  return std::unexpected(BrokerError::connection(text));
}

asio::awaitable<RunResult> ingress_loop(MqttEventReceiver events, SessionCommandSender sessions,
                                        dispatcher::DispatcherHandle handle, std::shared_ptr<MqttClient> client,
                                        std::function<void()> on_subscribed, std::shared_ptr<status::StatusBoard> board) {
  auto executor = co_await asio::this_coro::executor;
  std::size_t acknowledged = 0;
  auto waiting = std::make_shared<WaitingRequests>();
  auto busy_replies = std::make_shared<PublishBacklog>(executor, client);
  for (;;) {
    auto next = co_await events.receive();
    if (!next) co_return connection_failed("event stream closed");
    if (std::holds_alternative<mqtt_event::Connected>(*next)) {
      // Paho takes subscriptions only on a live connection, so they go out
      // right after the connection acknowledgement, in this order.
      for (auto filter : kSubscriptions) {
        if (auto sub = client->subscribe(filter, kQos); !sub) {
          co_return std::unexpected(BrokerError::client(sub.error().message()));
        }
      }
      WLOG_INFO(kTarget, "subscribed to legacy + v2 topics");
      board->broker_connected = true;
      continue;
    }
    if (auto* acked = std::get_if<mqtt_event::Subscribed>(&*next)) {
      WLOG_DEBUG(kTarget, "subscription acknowledged", {"topic", acked->filter});
      if (++acknowledged == std::size(kSubscriptions) && on_subscribed) on_subscribed();
      continue;
    }
    if (auto* refused = std::get_if<mqtt_event::SubscribeRefused>(&*next)) {
      // Requests on that topic will never arrive; the service still serves
      // the others, but it does not count as ready.
      WLOG_WARN(kTarget, "subscription refused", {"topic", refused->filter}, {"error", refused->text});
      continue;
    }
    if (auto* failed = std::get_if<mqtt_event::ConnectFailed>(&*next)) {
      board->broker_connected = false;
      co_return connection_failed(failed->text);
    }
    if (auto* lost = std::get_if<mqtt_event::ConnectionLost>(&*next)) {
      board->broker_connected = false;
      co_return connection_failed(lost->text);
    }

    auto& message = std::get<mqtt_event::Message>(*next);
    if (message.retained && !honours_retained(message.topic)) {
      WLOG_WARN(kTarget, "retained command ignored", {"topic", message.topic});
      continue;
    }
    // Past the bound, or when its payload was dropped on arrival, a request
    // is refused before it is even decoded: a flood must cost less than the
    // work it asks for. Enable and disable need no payload.
    if (message.shed || waiting->count >= kMaxWaitingRequests) {
      if (auto route = request_route(message.topic)) {
        refuse_busy(message.topic, *route, *busy_replies);
        continue;
      }
      if (message.shed && message.topic == topics::kEnroll) {
        WLOG_WARN(kTarget, "request refused: service busy", {"topic", message.topic});
        continue;
      }
    }
    // The client library takes packets of any size; ours are bounded, and
    // an oversized one is refused alone without touching the connection.
    Inbound in = decode_publication(message.topic, message.payload, message.qos);
    if (auto command = session_command_of(in)) {
      if (sessions.receiver_gone()) {
        WLOG_WARN(kTarget, "session task gone; command dropped", {"topic", message.topic});
      } else if (!sessions.try_send(std::move(*command))) {
        WLOG_WARN(kTarget, "request refused: service busy", {"topic", message.topic});
      }
      continue;
    }
    std::optional<WaitingPlace> place;
    if (std::holds_alternative<inbound::Dispatch>(in)) place.emplace(waiting);
    auto task = message_task(std::move(message.topic), std::move(in), handle, client, board, std::move(place));
    asio::co_spawn(executor, std::move(task), asio::detached);
  }
}

}  // namespace

asio::awaitable<std::monostate> forward_events(dispatcher::EventReceiver events, std::shared_ptr<MqttClient> client,
                                              std::chrono::milliseconds fatal_flush_limit) {
  bool fatal_sent = false;
  for (;;) {
    auto next = co_await events.receive();
    if (auto* event = std::get_if<dispatcher::DispatcherEvent>(&next)) {
      fatal_sent = fatal_sent || std::holds_alternative<dispatcher::event::Fatal>(*event);
      for (auto& p : event_publications(*event)) {
        WLOG_INFO(kTarget, "mqtt event published", {"topic", p.topic});
        co_await publish(client, std::move(p));
      }
    } else if (auto* lagged = std::get_if<support::Lagged>(&next)) {
      WLOG_WARN(kTarget, "MQTT event forwarder lagged", {"dropped", lagged->missed});
    } else {
      WLOG_DEBUG(kTarget, "dispatcher event stream closed — exiting event forwarder");
      // The process ends right after a fatal dispatcher: let the Fatal event
      // reach the broker first, for a bounded time.
      if (fatal_sent) co_await wait_for_deliveries(*client, fatal_flush_limit);
      co_return std::monostate{};
    }
  }
}

std::string BrokerError::message() const {
  if (kind == Kind::Connection) return "MQTT connection error: " + inner;
  return std::string(kClientName) + " client error: " + inner;
}

std::string_view BrokerError::kind_name() const { return kind == Kind::Connection ? "Connection" : "Client"; }

asio::awaitable<RunResult> run(BrokerConfig config, dispatcher::DispatcherHandle handle, BrokerTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto board = config.status ? config.status : std::make_shared<status::StatusBoard>();
  board->broker_host = config.host;
  board->broker_port = config.port;
  board->broker_client_id = config.client_id;
  board->broker_connected = false;

  MqttSettings settings;
  settings.host = config.host;
  settings.port = config.port;
  settings.client_id = config.client_id;
  settings.keep_alive = config.keep_alive;
  settings.security = std::move(config.security);
  settings.connect_timeout = timing.connect_timeout;
  auto created = MqttClient::create(executor, std::move(settings));
  if (!created) co_return std::unexpected(BrokerError::client(created.error().message()));
  auto client = std::move(created->first);
  auto mqtt_events = std::move(created->second);
  if (auto connecting = client->connect(); !connecting) {
    co_return std::unexpected(BrokerError::client(connecting.error().message()));
  }

  // Events sent before this point are never forwarded.
  auto forwarder = support::spawn_task(executor, forward_events(handle.subscribe(), client));

  auto [session_sender, session_receiver] = make_session_channel(executor);
  auto session_task = run_session_task(std::move(session_receiver), handle, client, timing.session, board);
  asio::co_spawn(executor, std::move(session_task), asio::detached);

  auto ingress =
      support::spawn_task(executor, ingress_loop(std::move(mqtt_events), std::move(session_sender), handle, client,
                                                 std::move(config.on_subscribed), board));

  auto ingress_done = ingress.wait();
  auto forwarder_done = forwarder.wait();
  auto first = co_await (std::move(ingress_done) || std::move(forwarder_done));

  if (first.index() == 1) {
    const auto& ended = std::get<1>(first);
    WLOG_DEBUG(kTarget, "event-forward task ended: " + (ended ? std::string("Ok(())") : "Err(" + ended.error() + ")"));
    co_return RunResult{};
  }
  auto& ended = std::get<0>(first);
  if (!ended) {
    WLOG_ERROR(kTarget, "MQTT ingress task panicked: " + ended.error());
    co_return std::unexpected(BrokerError::connection(ended.error()));
  }
  if (*ended) WLOG_DEBUG(kTarget, "MQTT ingress loop ended cleanly");
  co_return *ended;
}

}  // namespace whorlnode::mqtt
