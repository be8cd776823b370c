// Identify (one to many) and verify (one to one). Both hide the reader's
// frequent transient failures behind a small budget of silent retries, so a
// person at the sensor sees one answer, and both may run one request at a
// different security level.

#include <chrono>
#include <utility>

#include "dispatcher/flow_helpers.hpp"
#include "dispatcher/operations.hpp"
#include "support/log.hpp"

namespace whorlnode::dispatcher {

namespace {

using protocol::DeviceCommand;
using Nack = protocol::NackCode::Kind;
using Clock = std::chrono::steady_clock;
using Kind = DispatcherError::Kind;

constexpr std::uint32_t kMatchCaptureParameter = 0;

// Looks at driver errors alone, because is_nack() first requires Kind::Driver. A CaptureTimeout or
// a storage error therefore does not count as transient and ends the retry loop at once.
bool is_transient(const DispatcherError& error) {
  return is_nack(error, Nack::FingerIsNotPressed) || is_nack(error, Nack::BadFinger);
}

// Shared by identify and verify. The time is noted once the reader has confirmed the capture,
// since handle_verify_last_capture() measures the capture's age from this value.
asio::awaitable<Outcome> capture(DispatcherState& state) {
  auto captured = co_await state.transport.exchange(DeviceCommand::Capture, kMatchCaptureParameter);
  if (!captured) co_return wrap_error(std::move(captured.error()));
  state.last_capture_at = Clock::now();
  co_return Outcome{};
}

// One identify attempt: touch, capture, Identify, the slot's user.
asio::awaitable<Answer> identify_attempt(DispatcherState& state, std::chrono::milliseconds touch_wait) {
  // Each attempt waits for its own touch, so a silent retry that sees a finger emits FingerTouched
  // again. A wait that runs out returns CaptureTimeout, which the retry rules do not repeat.
  auto touched = co_await wait_for_touch(state, touch_wait);
  if (!touched) co_return std::unexpected(std::move(touched.error()));
  auto captured = co_await capture(state);
  if (!captured) co_return std::unexpected(std::move(captured.error()));

  auto matched = co_await state.transport.exchange(DeviceCommand::Identify, 0);
  if (!matched) {
    // No match and an empty reader database are valid answers here, not errors. Returning
    // Unidentified as a value lets the retry rule recognise it and lets emit_identify_events()
    // announce it.
    if (matched.error().is_nack(Nack::IdentifyFailed) || matched.error().is_nack(Nack::DbIsEmpty))
      co_return reply::Unidentified{};
    co_return wrap_error(std::move(matched.error()));
  }
  const std::uint32_t slot_id = matched->parameter;
  // Usable slots run from 0 to kSlotCount - 1. The check is made on the reader's full 32-bit
  // parameter, before the cast to SlotPosition, so that a number out of range is refused as it
  // came and never reaches storage.
  if (slot_id >= kSlotCount) {
    WLOG_WARN(kCoreTarget, "identify returned out-of-range slot", {"slot_id", slot_id});
    co_return std::unexpected(DispatcherError::of(Kind::NotEnrolled));
  }
  const auto slot = static_cast<SlotPosition>(slot_id);
  auto record = co_await state.storage->get_by_position(slot);
  if (!record) co_return wrap_error(std::move(record.error()));
  // A lookup that works but finds no row differs from a failed one: the reader knows the finger,
  // yet there is no user to name. The answer counts as no match, so it is retried silently like
  // one.
  if (!*record) {
    WLOG_WARN(kCoreTarget, "device matched a slot we have no storage row for", {"slot", slot});
    co_return reply::Unidentified{};
  }
  co_return reply::Identified{(*record)->user_id, slot};
}

// The two function objects live in this coroutine's frame, which outlasts the awaited loop that
// takes them by reference. With a budget of 2 there are at most three attempts: the first waits
// first_touch_wait, the next two retry_touch_wait, and the third answer is returned without asking
// the rule.
asio::awaitable<Answer> identify_with_retries(DispatcherState& state) {
  const Attempt attempt = [&state](std::chrono::milliseconds touch_wait) { return identify_attempt(state, touch_wait); };
  const RetryRule rule = [](const Answer& answer) -> std::optional<SilentRetry> {
    // The flag must be false here: with it set, the loop would read answer.error(), which an
    // answer holding a value does not have.
    if (answer && std::holds_alternative<reply::Unidentified>(*answer))
      return SilentRetry{"identify: no match; silent retry", false};
    if (!answer && is_transient(answer.error())) return SilentRetry{"identify: transient; silent retry", true};
    return std::nullopt;
  };
  co_return co_await with_silent_retries(state, attempt, rule);
}

// Compares the image the reader already holds with one slot; it neither waits for a finger nor
// captures. That is why both verify_attempt() and handle_verify_last_capture() can use it. A
// mismatch gets its own kind, so verify_user() can tell it from a reader-link error.
asio::awaitable<Answer> verify_slot(DispatcherState& state, SlotPosition slot) {
  auto verified = co_await state.transport.exchange(DeviceCommand::Verify, slot);
  if (verified) co_return reply::Verified{};
  if (verified.error().is_nack(Nack::VerifyFailed)) co_return std::unexpected(DispatcherError::of(Kind::VerifyFailed));
  co_return wrap_error(std::move(verified.error()));
}

// Touch and capture are repeated on each attempt, so a retry after a mismatch compares a new image
// instead of the one that just failed.
asio::awaitable<Answer> verify_attempt(DispatcherState& state, SlotPosition slot,
                                       std::chrono::milliseconds touch_wait) {
  auto touched = co_await wait_for_touch(state, touch_wait);
  if (!touched) co_return std::unexpected(std::move(touched.error()));
  auto captured = co_await capture(state);
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  co_return co_await verify_slot(state, slot);
}

// A storage failure keeps its own error; NotEnrolled means that the lookup worked and the user has
// no record.
asio::awaitable<std::expected<SlotPosition, DispatcherError>> enrolled_slot(DispatcherState& state, UserId user_id) {
  auto record = co_await state.storage->get_by_user(std::move(user_id));
  if (!record) co_return wrap_error(std::move(record.error()));
  if (!*record) co_return std::unexpected(DispatcherError::of(Kind::NotEnrolled));
  co_return (*record)->position;
}

// The slot is looked up before the level or the light is touched, so an unknown user changes
// nothing on the reader. Once the override is in place there is no early return: failures travel
// inside the answer, and the clean-up at the end runs for them too.
asio::awaitable<Answer> verify_user(DispatcherState& state, UserId user_id, std::optional<std::uint8_t> level) {
  auto slot = co_await enrolled_slot(state, std::move(user_id));
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  // With level 3 in force and 4 asked for, the guard holds 3, which is sent back at the end. With
  // 3 asked for, or no level, the guard is empty and neither the override nor the restore sends
  // anything.
  auto guard = co_await apply_security_override(state, level);
  if (!guard) co_return std::unexpected(std::move(guard.error()));

  co_await set_light(state, true);
  const SlotPosition slot_position = *slot;
  const Attempt attempt = [&state, slot_position](std::chrono::milliseconds touch_wait) {
    return verify_attempt(state, slot_position, touch_wait);
  };
  const RetryRule rule = [](const Answer& answer) -> std::optional<SilentRetry> {
    // A mismatch reaches this rule as an error, unlike identify's Unidentified value, so the log
    // line can include the error's text.
    if (!answer && (answer.error().kind == Kind::VerifyFailed || is_transient(answer.error())))
      return SilentRetry{"verify: transient; silent retry", true};
    return std::nullopt;
  };
  Answer answer = co_await with_silent_retries(state, attempt, rule);
  // The answer is already settled: a failure to switch the light off is dropped and a failed
  // restore is only logged, so neither replaces the result of the verify.
  co_await set_light(state, false);
  co_await restore_security_level(state, *guard);
  co_return answer;
}

// A touch that never came is announced as Unidentified, although the caller still receives
// CaptureTimeout; other errors emit nothing. A user document that cannot be fetched does not hold
// back the Identified event, which then goes out without one.
asio::awaitable<void> emit_identify_events(DispatcherState& state, Answer answer) {
  if (answer) {
    if (const auto* match = std::get_if<reply::Identified>(&*answer)) {
      std::optional<nlohmann::json> document;
      if (state.resolver) {
        auto fetched = co_await state.resolver->fetch_user_doc(match->user_id);
        if (fetched) {
          document = std::move(*fetched);
        } else {
          const auto error = DispatcherError::from(std::move(fetched.error()));
          WLOG_WARN(kCoreTarget, "failed to fetch user doc for identified event", {"error", error.message()});
        }
      }
      state.emit(event::Identified{match->user_id, std::move(document), match->position});
    } else if (std::holds_alternative<reply::Unidentified>(*answer)) {
      state.emit(event::Unidentified{});
    }
    co_return;
  }
  if (answer.error().kind == Kind::CaptureTimeout) state.emit(event::Unidentified{});
}

}  // namespace

// ---- request handlers ------------------------------------------------------------------

asio::awaitable<Answer> handle_identify_once(DispatcherState& state, req::IdentifyOnce request) {
  // A level outside the range, or one the reader does not accept, ends the request here, before
  // the light goes on and without an event.
  auto guard = co_await apply_security_override(state, request.security_level);
  if (!guard) co_return std::unexpected(std::move(guard.error()));

  co_await set_light(state, true);
  Answer answer = co_await identify_with_retries(state);

  // The enabled check comes after the retry loop on purpose of order: a disabled user's match
  // turned into Unidentified inside the loop would be retried as if the finger had not been
  // recognised.
  if (answer && state.resolver) {
    if (const auto* match = std::get_if<reply::Identified>(&*answer)) {
      auto enabled = co_await state.resolver->is_enabled(match->user_id);
      if (!enabled && enabled.error().kind == resolver::ResolverError::Kind::MissingDatabase) {
        // Not a passing hiccup: no user can be checked until the database
        // is named right, so nobody is let through meanwhile.
        answer = wrap_error(std::move(enabled.error()));
      } else if (!enabled) {
        // Other failures of the check leave the match standing. This differs from
        // require_enabled(), which refuses whenever the check fails.
        const auto error = DispatcherError::from(std::move(enabled.error()));
        WLOG_WARN(kCoreTarget, "identify: enabled check failed — keeping match", {"user_id", match->user_id},
                  {"error", error.message()});
      } else if (!*enabled) {
        WLOG_INFO(kCoreTarget, "identify: user disabled — rejecting", {"user_id", match->user_id},
                  {"position", match->position});
        // The match pointer points into the answer, so the user id has to be saved before the next
        // line replaces the Identified it belongs to. Unidentified itself carries no user.
        state.refused_match = match->user_id;
        answer = reply::Unidentified{};
      }
    }
  }

  co_await set_light(state, false);
  co_await restore_security_level(state, *guard);
  // Events come last, so listeners see the outcome after the enabled check: a disabled user shows
  // up as Unidentified. Fetching the document here also keeps a slow lookup from holding the light
  // on or the override in force.
  co_await emit_identify_events(state, answer);
  co_return answer;
}

// The resolver serves as a gate: its error ends the request, but the user it returns is not used,
// and the slot is looked up under the id from the request. That id is copied into the resolver's
// input because it is still needed afterwards.
asio::awaitable<Answer> handle_verify_user(DispatcherState& state, req::VerifyUser request) {
  if (state.resolver) {
    resolver::ResolveInput input = resolver::ByUserId{request.user_id};
    auto resolved = co_await state.resolver->resolve(std::move(input));
    if (!resolved) co_return wrap_error(std::move(resolved.error()));
  }
  co_return co_await verify_user(state, std::move(request.user_id), request.security_level);
}

// Only the resolver can turn a badge into a user, so without one the mode does not exist. Both
// checks on the user come before verify_user(), which means that a refused user is not asked for a
// finger.
asio::awaitable<Answer> handle_verify_by_badge(DispatcherState& state, req::VerifyByBadge request) {
  if (!state.resolver) co_return std::unexpected(DispatcherError::of(Kind::ModeNotAvailable));
  resolver::ResolveInput input = resolver::ByBadge{std::move(request.badge), std::move(request.contract)};
  auto resolved = co_await state.resolver->resolve(std::move(input));
  if (!resolved) co_return wrap_error(std::move(resolved.error()));
  if (auto allowed = co_await require_enabled(state, resolved->user_id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  co_return co_await verify_user(state, std::move(resolved->user_id), request.security_level);
}

// There is no touch, light or retry here, since a repeat would compare the same image again. With
// a freshness of 10 s, a capture 11 s old gives StaleCapture, and so does having no capture at
// all.
asio::awaitable<Answer> handle_verify_last_capture(DispatcherState& state, req::VerifyLastCapture request) {
  if (!capture_is_fresh(state.last_capture_at, Clock::now(), state.timing.capture_freshness))
    co_return std::unexpected(DispatcherError::of(Kind::StaleCapture));
  // The capture names nobody: the user asked for is checked here, as a
  // verify by user id or by badge would check them.
  if (auto allowed = co_await require_enabled(state, request.user_id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto slot = co_await enrolled_slot(state, std::move(request.user_id));
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  auto guard = co_await apply_security_override(state, request.security_level);
  if (!guard) co_return std::unexpected(std::move(guard.error()));

  // Once this comparison has been made the capture is spent, whether it matched, failed to match
  // or hit a link error. The refusals above return earlier and leave the capture usable until it
  // goes stale.
  Answer answer = co_await verify_slot(state, *slot);
  // One capture serves one such verify.
  state.last_capture_at.reset();
  co_await restore_security_level(state, *guard);
  co_return answer;
}

}  // namespace whorlnode::dispatcher
