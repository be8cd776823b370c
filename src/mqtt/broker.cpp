/*
 * Turns a broker configuration into a set of coroutines on the caller's executor and reports how
 * they ended. run() creates the client and starts connecting, then spawns the event forwarder, the
 * session task and the ingress loop, which all share that client. Incoming publications travel
 * from the client's event stream through ingress_loop, and session commands pass over a channel to
 * the session task, while dispatcher events go out through forward_events. Ingress and the session
 * task also share the status board. The first of ingress and forwarder to finish decides the
 * result.
 */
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
#include "mqtt/ingress.hpp"
#include "mqtt/router.hpp"
#include "support/overloaded.hpp"

namespace whorlnode::mqtt {
namespace {

using support::overloaded;


using RunResult = std::expected<void, BrokerError>;

// Returns once the broker has acknowledged every publication handed over, the
// connection is gone, or `limit` has passed.
asio::awaitable<void> wait_for_deliveries(const MqttClient& client, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // This polls every 5 ms, so the wait can outlast the limit by about one pause. With nothing
  // pending it returns without sleeping at all.
  while (client.pending_deliveries() != 0 && client.is_connected() && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Reads the connection's events one by one and hands each to its half
// (ingress_connection.cpp, ingress_message.cpp); never waits on anything else.
asio::awaitable<RunResult> ingress_loop(MqttEventReceiver events, ingress::State state) {
  for (;;) {
    auto next = co_await events.receive();
    if (!next) co_return ingress::connection_failed("event stream closed");
    // The message is moved out of the event, so the loop must go on from here: on_connection_event
    // below would otherwise get a moved-from event.
    if (auto* message = std::get_if<mqtt_event::Message>(&*next)) {
      ingress::on_message(state, std::move(*message));
      continue;
    }
    // An empty return means the connection goes on; a value is the loop's final result and is
    // passed through unchanged.
    if (auto ended = ingress::on_connection_event(state, *next)) co_return std::move(*ended);
  }
}

}  // namespace

asio::awaitable<std::monostate> forward_events(dispatcher::EventReceiver events, std::shared_ptr<MqttClient> client,
                                              std::chrono::milliseconds fatal_flush_limit) {
  // Once set this stays set, because it is only acted on when the stream closes, and other events
  // may come between the Fatal one and that.
  bool fatal_sent = false;
  for (;;) {
    auto next = co_await events.receive();
    if (auto* event = std::get_if<dispatcher::DispatcherEvent>(&next)) {
      fatal_sent = fatal_sent || std::holds_alternative<dispatcher::event::Fatal>(*event);
      for (auto& p : event_publications(*event)) {
        // The topic is logged first because the next line moves the publication away.
        WLOG_INFO(kBrokerTarget, "mqtt event published", {"topic", p.topic});
        co_await publish(client, std::move(p));
      }
    } else if (auto* lagged = std::get_if<support::Lagged>(&next)) {
      WLOG_WARN(kBrokerTarget, "MQTT event forwarder lagged", {"dropped", lagged->missed});
    } else {
      WLOG_DEBUG(kBrokerTarget, "dispatcher event stream closed — exiting event forwarder");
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
  // From here on the board is never null, so the tasks that share it need no check for a caller
  // that gave none.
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
  // The call is not awaited, so only a failure it returns at once ends here as a Client error.
  // What becomes of the connection later arrives as events in the ingress loop.
  if (auto connecting = client->connect(); !connecting) {
    co_return std::unexpected(BrokerError::client(connecting.error().message()));
  }

  // Events sent before this point are never forwarded.
  auto forwarder = support::spawn_task(executor, forward_events(handle.subscribe(), client));

  auto [session_sender, session_receiver] = make_session_channel(executor);
  auto session_task = run_session_task(std::move(session_receiver), handle, client, timing.session, board);
  // Detached: nothing here waits for the session task or sees how it ends, so its end does not end
  // run().
  asio::co_spawn(executor, std::move(session_task), asio::detached);

  ingress::State state{.executor = executor,
                       .sessions = std::move(session_sender),
                       .handle = handle,
                       .client = client,
                       .on_subscribed = std::move(config.on_subscribed),
                       .board = board,
                       .busy_replies = std::make_shared<PublishBacklog>(executor, client)};
  auto ingress = support::spawn_task(executor, ingress_loop(std::move(mqtt_events), std::move(state)));

  auto ingress_done = ingress.wait();
  auto forwarder_done = forwarder.wait();
  // The variant's index follows the operand order: 0 is ingress, 1 is the forwarder. Swapping the
  // operands would swap the meaning of the branches below.
  auto first = co_await (std::move(ingress_done) || std::move(forwarder_done));

  // A forwarder that ends first gives a successful result, whatever its own outcome; that outcome
  // is only logged.
  if (first.index() == 1) {
    const auto& ended = std::get<1>(first);
    WLOG_DEBUG(kBrokerTarget,
               "event-forward task ended: " + (ended ? std::string("Ok(())") : "Err(" + ended.error() + ")"));
    co_return RunResult{};
  }
  // Two results are nested here. The outer one says whether the task itself failed, and its error
  // is plain text that becomes a Connection error; the inner one is what ingress_loop returned.
  auto& ended = std::get<0>(first);
  if (!ended) {
    WLOG_ERROR(kBrokerTarget, "MQTT ingress task panicked: " + ended.error());
    co_return std::unexpected(BrokerError::connection(ended.error()));
  }
  if (*ended) WLOG_DEBUG(kBrokerTarget, "MQTT ingress loop ended cleanly");
  co_return *ended;
}

}  // namespace whorlnode::mqtt
