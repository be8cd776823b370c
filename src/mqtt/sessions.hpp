#pragma once
// The session task: the long-running legacy activities on the reader, at most
// one at a time. "enable" keeps identifying fingers until "disable"; a legacy
// enrollment retries by itself after a bad capture.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "dispatcher/handle.hpp"
#include "support/bounded_queue.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/mqtt_client.hpp"
#include "status/status_board.hpp"

namespace whorlnode::mqtt {

// What the ingress loop hands to the session task, in arrival order.
namespace session_command {
struct Enable {};
struct Disable {};
struct Enroll {
  dispatcher::Request request;
  ReplyRoute route;
};
}  // namespace session_command
using SessionCommand = std::variant<session_command::Enable, session_command::Disable, session_command::Enroll>;

struct SessionTiming {
  std::chrono::milliseconds enroll_retry_delay{2000};    // between two enrollment attempts
  std::chrono::milliseconds identify_error_pause{1000};  // after an unexpected identify error
};

inline constexpr std::uint8_t kLegacyEnrollRuns = 3;

enum class SessionKind : std::uint8_t { Identify, Enroll };
std::string_view debug_name(SessionKind kind);  // "Identify", "Enroll"

// First in first out, holding up to kMaxWaitingRequests commands (a flood
// finds it full; see the ingress loop); closed for the task when the sender goes.
using SessionCommandSender = support::QueueSender<SessionCommand>;
using SessionCommandReceiver = support::QueueReceiver<SessionCommand>;
std::pair<SessionCommandSender, SessionCommandReceiver> make_session_channel(asio::any_io_executor executor);

// Runs until the command channel is closed; switches the light off on the way
// out. The active session is shown on `board` (none given: nowhere).
asio::awaitable<void> run_session_task(SessionCommandReceiver commands, dispatcher::DispatcherHandle handle,
                                       std::shared_ptr<MqttClient> client, SessionTiming timing,
                                       std::shared_ptr<status::StatusBoard> board = nullptr);

}  // namespace whorlnode::mqtt
