/*
 * Runs the identify and enroll sessions, at most one at a time, as commands arrive on a queue. A
 * new command first cancels the session in progress and waits for the LED-off request to be
 * answered, and only then is the next session spawned. Sessions talk to the reader through
 * dispatcher requests, and enrollment also publishes its answers through the MQTT client. The
 * status board shows the running session: its mark is set at the start and removed either by the
 * session when it ends or by the command loop when it cancels.
 */
#include "mqtt/sessions.hpp"

#include <optional>
#include <variant>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/log.hpp"
#include "support/task.hpp"
#include "mqtt/publisher.hpp"
#include "mqtt/router.hpp"
#include "support/overloaded.hpp"

namespace whorlnode::mqtt {
namespace {

using dispatcher::DispatcherError;
using ErrorKind = DispatcherError::Kind;
namespace req = dispatcher::req;
namespace reply = dispatcher::reply;

using support::overloaded;


asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Asks for one identification after another and ends by itself only when the dispatcher shuts
// down. Matches are just logged here; nothing is published from this loop.
asio::awaitable<std::monostate> identify_loop(dispatcher::DispatcherHandle handle, SessionTiming timing) {
  WLOG_INFO(kBrokerTarget, "identify loop started");
  for (;;) {
    dispatcher::Request request = req::IdentifyOnce{};
    dispatcher::RequestOrigin origin{dispatcher::RequestOrigin::Via::Session, {}};
    auto answer = co_await handle.request(std::move(request), std::move(origin));
    if (answer) {
      if (auto* hit = std::get_if<reply::Identified>(&*answer)) {
        WLOG_INFO(kBrokerTarget, "identify loop: identified", {"user_id", hit->user_id}, {"position", hit->position});
      } else if (std::holds_alternative<reply::Unidentified>(*answer)) {
        WLOG_DEBUG(kBrokerTarget, "identify loop: unidentified");
      }
      // Both a match and a miss lead straight to the next request without a pause.
      continue;
    }
    const auto& error = answer.error();
    if (error.kind == ErrorKind::CaptureTimeout) {
      WLOG_DEBUG(kBrokerTarget, "identify loop: capture timeout, retrying");
      continue;
    }
    if (error.kind == ErrorKind::Shutdown) {
      WLOG_INFO(kBrokerTarget, "identify loop: dispatcher shut down");
      co_return std::monostate{};
    }
    WLOG_WARN(kBrokerTarget, "identify loop: error, retrying after delay", {"error", error.message()});
    // The pause keeps an error that comes back at once from turning this into a busy loop that
    // floods the log.
    co_await sleep_for(timing.identify_error_pause);
  }
}

bool retryable(const DispatcherError& e) {
  return e.kind == ErrorKind::CaptureTimeout || e.kind == ErrorKind::BadFinger || e.kind == ErrorKind::EnrollFailed;
}

// Repeats the whole enrollment until it succeeds, meets an error that is not retryable, or has
// used up kLegacyEnrollRuns runs. With a limit of 3, retryable failures of runs 1 and 2 start
// again and that of run 3 gives up.
asio::awaitable<std::monostate> enroll_session(dispatcher::Request request, ReplyRoute route,
                                               dispatcher::DispatcherHandle handle, std::shared_ptr<MqttClient> client,
                                               SessionTiming timing) {
  WLOG_INFO(kBrokerTarget, "enroll session started");
  for (std::uint8_t attempt = 1;; ++attempt) {
    // The dispatcher takes the request by move, so each run gets a copy and the original stays
    // whole for the next one.
    dispatcher::Request copy = request;
    auto answer = co_await handle.request(std::move(copy), origin_of(route));
    if (answer) {
      WLOG_INFO(kBrokerTarget, "enroll session: success");
      co_await publish_all(client, reply_publications(route, answer), "mqtt enroll reply sent");
      co_return std::monostate{};
    }
    const auto& error = answer.error();
    // A shutdown ends the session without publishing an answer.
    if (error.kind == ErrorKind::Shutdown) {
      WLOG_INFO(kBrokerTarget, "enroll session: dispatcher shut down");
      co_return std::monostate{};
    }
    if (retryable(error) && attempt < kLegacyEnrollRuns) {
      WLOG_WARN(kBrokerTarget, "enroll session: retryable error, restarting from step 1", {"error", error.message()},
                {"attempt", attempt});
      // The failure of each run is published, not just the last one, so the requester may see
      // several errors before a success.
      co_await publish_all(client, reply_publications(route, answer));
      co_await sleep_for(timing.enroll_retry_delay);
      continue;
    }
    WLOG_WARN(kBrokerTarget, "enroll session: giving up", {"error", error.message()}, {"attempt", attempt});
    co_await publish_all(client, reply_publications(route, answer));
    co_return std::monostate{};
  }
}

// A session that ends by itself takes its mark off the board; one that is
// aborted never gets here, and the session task clears the mark instead.
asio::awaitable<std::monostate> marked_session(asio::awaitable<std::monostate> session,
                                               std::shared_ptr<status::StatusBoard> board, std::uint64_t serial) {
  auto ended = co_await std::move(session);
  board->end_session(serial);
  co_return ended;
}

// The session last started. It stays in place after the task has ended by itself, so being set
// does not mean running; task.done() tells the two apart.
struct ActiveSession {
  SessionKind kind;
  support::TaskCompletion<std::monostate> task;
};

class SessionTask {
 public:
  SessionTask(dispatcher::DispatcherHandle handle, std::shared_ptr<MqttClient> client, SessionTiming timing,
              std::shared_ptr<status::StatusBoard> board)
      : handle_(std::move(handle)), client_(std::move(client)), timing_(timing), board_(std::move(board)) {}

  asio::awaitable<void> run(SessionCommandReceiver commands) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto command = co_await commands.receive();
      // An empty result means the queue is closed. The running session is stopped before this task
      // returns, so it does not outlive the command loop.
      if (!command) {
        co_await cancel_active_session();
        co_return;
      }
      if (std::holds_alternative<session_command::Enable>(*command)) {
        // Repeating enable leaves a running identify loop undisturbed. One that has already ended
        // is started anew, and a running enrollment is replaced.
        if (active_ && active_->kind == SessionKind::Identify && !active_->task.done()) {
          WLOG_DEBUG(kBrokerTarget, "enable: identify session already active; ignored");
          continue;
        }
        WLOG_INFO(kBrokerTarget, "enable: starting identify session");
        // This must finish before start: the LED-off request is answered before the new session
        // sends its first request, so it cannot switch off the LED under that session.
        co_await cancel_active_session();
        start(executor, SessionKind::Identify, identify_loop(handle_, timing_));
      } else if (std::holds_alternative<session_command::Disable>(*command)) {
        WLOG_INFO(kBrokerTarget, "disable: stopping active session");
        co_await cancel_active_session();
      } else {
        auto& enroll = std::get<session_command::Enroll>(*command);
        WLOG_INFO(kBrokerTarget, "enroll: starting enrollment session with auto-retry",
                  {"request", dispatcher::debug_string(enroll.request)});
        co_await cancel_active_session();
        // Calling the coroutine only moves its arguments into its frame; its body runs once it is
        // spawned, so it does not depend on the command kept in this loop.
        auto session = enroll_session(std::move(enroll.request), std::move(enroll.route), handle_, client_, timing_);
        start(executor, SessionKind::Enroll, std::move(session));
      }
    }
  }

 private:
  void start(const asio::any_io_executor& executor, SessionKind kind, asio::awaitable<std::monostate> session) {
    const auto shown = kind == SessionKind::Identify ? status::Session::Identifying : status::Session::Enrolling;
    // The mark is set before the task is spawned, because the session needs the serial to take off
    // its own mark when it ends.
    const std::uint64_t serial = board_->begin_session(shown);
    auto marked = marked_session(std::move(session), board_, serial);
    active_.emplace(ActiveSession{kind, support::spawn_task(executor, std::move(marked))});
  }

  asio::awaitable<void> cancel_active_session() {
    // Empties active_ before the first wait below, so the old session is already forgotten when
    // start fills it again.
    auto active = std::exchange(active_, std::nullopt);
    board_->clear_session();
    if (active && !active->task.done()) {
      // The session stops at its next wait; a dispatcher request it was
      // waiting on is abandoned, which the dispatcher notices.
      active->task.cancel();
      WLOG_INFO(kBrokerTarget, "cancelled active session", {"kind", debug_name(active->kind)});
    }
    // Sent even when no session was active, so disable always asks for the LED to go off. A
    // failure is ignored, as the next command must be handled anyway.
    dispatcher::Request led_off = req::SetLed{false};
    (void)co_await handle_.request(std::move(led_off));
  }

  dispatcher::DispatcherHandle handle_;
  std::shared_ptr<MqttClient> client_;
  SessionTiming timing_;
  std::shared_ptr<status::StatusBoard> board_;
  std::optional<ActiveSession> active_;
};

}  // namespace

std::string_view debug_name(SessionKind kind) { return kind == SessionKind::Identify ? "Identify" : "Enroll"; }

std::pair<SessionCommandSender, SessionCommandReceiver> make_session_channel(asio::any_io_executor executor) {
  return support::make_bounded_queue<SessionCommand>(std::move(executor), kMaxWaitingRequests);
}

asio::awaitable<void> run_session_task(SessionCommandReceiver commands, dispatcher::DispatcherHandle handle,
                                       std::shared_ptr<MqttClient> client, SessionTiming timing,
                                       std::shared_ptr<status::StatusBoard> board) {
  // The code above uses the board without testing for null, so a caller that passes none gets a
  // private one that nobody reads.
  if (!board) board = std::make_shared<status::StatusBoard>();
  // The task object lives in this coroutine's frame, which keeps it alive for as long as run is
  // awaited.
  SessionTask task(std::move(handle), std::move(client), timing, std::move(board));
  co_await task.run(std::move(commands));
}

}  // namespace whorlnode::mqtt
