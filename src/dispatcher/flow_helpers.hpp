#pragma once
// Pieces shared by the finger flows (enrollment, identify, verify) and the
// security-level request: finger waits, the per-request security override and
// the capture freshness rule.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "dispatcher/state.hpp"
#include "protocol/packet.hpp"
#include "support/common_types.hpp"

namespace whorlnode::dispatcher {

inline constexpr std::uint8_t kCaptureAttempts = 5;
inline constexpr std::uint8_t kMinSecurityLevel = 1;
inline constexpr std::uint8_t kMaxSecurityLevel = 5;

using Outcome = std::expected<void, DispatcherError>;

// ---- finger waits -------------------------------------------------------------
enum class FingerState : std::uint8_t { Pressed, Lifted };

// Enrollment's wait: polls IsPressFinger until the finger is in the wanted
// state. Fails with EnrollTimeout(step, what) at the deadline, ReplyCancelled
// once the caller has gone, Driver on a reader-link error.
asio::awaitable<Outcome> wait_for_finger(DispatcherState& state, std::chrono::milliseconds timeout,
                                         std::string_view what, FingerState wanted, std::uint8_t step);

// Identify/verify's wait for a touch; emits FingerTouched when a finger is seen.
// Fails with CaptureTimeout, ReplyCancelled or Driver.
asio::awaitable<Outcome> wait_for_touch(DispatcherState& state, std::chrono::milliseconds timeout);

// ---- silent retries -------------------------------------------------------------
// One identify or verify attempt, given how long to wait for the touch.
using Attempt = std::function<asio::awaitable<Answer>(std::chrono::milliseconds touch_wait)>;
// An answer worth a silent retry, and the DEBUG line that says so (with the
// error's text when `with_error`).
struct SilentRetry {
  std::string_view line;
  bool with_error = false;
};
using RetryRule = std::function<std::optional<SilentRetry>(const Answer&)>;

// Runs `attempt` (the first with the first-touch wait, each retry with the
// retry wait) until `rule` asks for no retry or the read-retry budget is spent.
asio::awaitable<Answer> with_silent_retries(DispatcherState& state, const Attempt& attempt, const RetryRule& rule);

// ---- security level -------------------------------------------------------------
// InvalidSecurityLevel unless 1..=5.
Outcome check_security_level(std::uint8_t level);

// Sends SetSecurityLevel and, on success, records the level in the state.
asio::awaitable<Outcome> send_security_level(DispatcherState& state, std::uint8_t level);

// What a per-request override changed: the level to put back, if any.
struct SecurityOverride {
  std::optional<std::uint8_t> restore_to;
};

// No level, or the level already in force: nothing is sent.
asio::awaitable<std::expected<SecurityOverride, DispatcherError>> apply_security_override(
    DispatcherState& state, std::optional<std::uint8_t> level);

// Puts the remembered level back; a failure is only logged.
asio::awaitable<void> restore_security_level(DispatcherState& state, SecurityOverride guard);

// ---- capture freshness ------------------------------------------------------------
// A capture exactly `freshness` old still counts as fresh.
inline bool capture_is_fresh(std::optional<std::chrono::steady_clock::time_point> captured_at,
                             std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::duration freshness) {
  return captured_at && now - *captured_at <= freshness;
}

// ---- small helpers ------------------------------------------------------------------
inline bool is_nack(const DispatcherError& error, protocol::NackCode::Kind kind) {
  return error.kind == DispatcherError::Kind::Driver && error.driver && error.driver->is_nack(kind);
}

// The access check of the flows that serve a user found by other means than
// `resolve` of a user id (a badge, a capture already taken): with a resolver,
// a user it does not answer enabled for gets Resolve(UserDisabled), and a
// check that fails refuses as well. Without a resolver everyone passes.
asio::awaitable<Outcome> require_enabled(DispatcherState& state, const UserId& user_id);

// Light on or off; the reader's answer does not matter to any flow.
asio::awaitable<void> set_light(DispatcherState& state, bool on);

// What becomes of a deleted slot's record: removed, or rewritten into a
// revocation marker so that no later sync brings the user back here.
enum class SlotRecord : std::uint8_t { Remove, Revoke };

// DeleteId on the reader (a slot it reports as not in use is fine), then the
// slot's storage record. Shared by the deletes, enrollment and sync.
asio::awaitable<std::expected<void, DispatcherError>> delete_slot(DispatcherState& state, SlotPosition slot,
                                                                  SlotRecord record = SlotRecord::Remove);

// Marks the running sync's queued uploads to `slot` as superseded: the slot
// is being written by something else.
void supersede_queued_uploads(DispatcherState& state, SlotPosition slot);

// SetTemplate's parameter carries this flag above the slot number.
inline constexpr std::uint32_t kSetTemplateFlag = 0xFFFF0000U;
// Loads a 498-byte template into the slot; the reader link's own error, so
// callers can count transport failures.
asio::awaitable<std::expected<void, driver::DriverError>> set_template(DispatcherState& state, SlotPosition slot,
                                                                       Bytes template_bytes);

// The capture enrollment shared by EnrollUser and EnrollByBadge.
asio::awaitable<std::expected<SlotPosition, DispatcherError>> enroll(DispatcherState& state, UserId user_id);

}  // namespace whorlnode::dispatcher
