// The pieces the finger flows, the deletes and the uploads share: finger
// waits, silent retries, the security level, the light, deleting a slot and
// loading a template into one.

#include "dispatcher/flow_helpers.hpp"

#include "dispatcher/operations.hpp"

#include <utility>

#include "support/log.hpp"

namespace whorlnode::dispatcher {
namespace {

using protocol::DeviceCommand;
using Clock = std::chrono::steady_clock;
using Kind = DispatcherError::Kind;

// What a finger wait does between two polls of the sensor.
enum class Gaps : std::uint8_t { Sleep, Upload };

// Polls IsPressFinger until the finger is in the wanted state; `on_timeout`
// at the deadline. With Gaps::Upload the pauses between polls upload what a
// sync owes, one template per gap: a door's reader waits for a touch almost
// all the time, and a new reader there would otherwise fill one template per
// identify time-out. A touch is still seen within one upload's line time.
asio::awaitable<Outcome> poll_finger(DispatcherState& state, std::chrono::milliseconds timeout, FingerState wanted,
                                     DispatcherError on_timeout, Gaps gaps = Gaps::Sleep) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (state.caller_gone()) co_return std::unexpected(DispatcherError::of(Kind::ReplyCancelled));
    auto answer = co_await state.transport.exchange(DeviceCommand::IsPressFinger, 0);
    if (!answer) co_return wrap_error(std::move(answer.error()));
    const bool pressed = answer->parameter == 0;
    if (pressed == (wanted == FingerState::Pressed)) co_return Outcome{};
    if (Clock::now() >= deadline) co_return std::unexpected(std::move(on_timeout));
    if (gaps == Gaps::Upload && !state.sync_queue.empty())
      co_await upload_step(state);
    else
      co_await state.sleep(state.timing.finger_poll);
  }
}

}  // namespace

// ---- finger waits -------------------------------------------------------------------

asio::awaitable<Outcome> wait_for_finger(DispatcherState& state, std::chrono::milliseconds timeout,
                                         std::string_view what, FingerState wanted, std::uint8_t step) {
  auto on_timeout = DispatcherError::enroll_timeout(step, std::string(what));
  co_return co_await poll_finger(state, timeout, wanted, std::move(on_timeout));
}

asio::awaitable<Outcome> wait_for_touch(DispatcherState& state, std::chrono::milliseconds timeout) {
  auto on_timeout = DispatcherError::of(Kind::CaptureTimeout);
  auto touched = co_await poll_finger(state, timeout, FingerState::Pressed, std::move(on_timeout), Gaps::Upload);
  // What follows a touch reads the records.
  co_await record_loaded(state);
  if (touched) state.emit(event::FingerTouched{});
  co_return touched;
}

// ---- silent retries -----------------------------------------------------------------

asio::awaitable<Answer> with_silent_retries(DispatcherState& state, const Attempt& attempt, const RetryRule& rule) {
  const std::uint8_t budget = state.silent_retry_budget;
  std::uint8_t retries_used = 0;
  for (;;) {
    const auto wait = retries_used == 0 ? state.timing.first_touch_wait : state.timing.retry_touch_wait;
    Answer answer = co_await attempt(wait);
    if (retries_used >= budget) co_return answer;
    const auto retry = rule(answer);
    if (!retry) co_return answer;
    ++retries_used;
    if (retry->with_error) {
      WLOG_DEBUG(kCoreTarget, std::string(retry->line), {"retries_used", retries_used}, {"max_retries", budget},
                 {"error", answer.error().message()});
    } else {
      WLOG_DEBUG(kCoreTarget, std::string(retry->line), {"retries_used", retries_used}, {"max_retries", budget});
    }
  }
}

// ---- security level -----------------------------------------------------------------

Outcome check_security_level(std::uint8_t level) {
  if (level < kMinSecurityLevel || level > kMaxSecurityLevel)
    return std::unexpected(DispatcherError::invalid_security_level(level));
  return {};
}

asio::awaitable<Outcome> send_security_level(DispatcherState& state, std::uint8_t level) {
  auto sent = co_await state.transport.exchange(DeviceCommand::SetSecurityLevel, level);
  if (!sent) co_return wrap_error(std::move(sent.error()));
  state.security_level = level;
  co_return Outcome{};
}

asio::awaitable<std::expected<SecurityOverride, DispatcherError>> apply_security_override(
    DispatcherState& state, std::optional<std::uint8_t> level) {
  if (!level) co_return SecurityOverride{};
  auto valid = check_security_level(*level);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  if (*level == state.security_level) co_return SecurityOverride{};
  const std::uint8_t previous = state.security_level;
  auto sent = co_await send_security_level(state, *level);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return SecurityOverride{previous};
}

asio::awaitable<void> restore_security_level(DispatcherState& state, SecurityOverride guard) {
  if (!guard.restore_to) co_return;
  auto restored = co_await send_security_level(state, *guard.restore_to);
  if (!restored)
    WLOG_WARN(kCoreTarget, "failed to restore security level after override", {"level", *guard.restore_to},
              {"error", restored.error().message()});
}


// ---- light, slots, templates --------------------------------------------------------

asio::awaitable<void> set_light(DispatcherState& state, bool on) {
  auto ignored = co_await state.transport.exchange(DeviceCommand::CmosLed, on ? 1U : 0U);
  (void)ignored;
}

void supersede_queued_uploads(DispatcherState& state, SlotPosition slot) {
  for (auto& queued : state.sync_queue)
    if (queued.entry.position == slot) queued.superseded = true;
  // Whatever writes the slot now settles what it holds; a new user who was
  // to be loaded there is left for the next try.
  state.owed_slots.erase(slot);
  if (auto planned = state.planned_loads.find(slot); planned != state.planned_loads.end()) {
    state.sync_unfinished.push_back(std::move(planned->second));
    state.planned_loads.erase(planned);
  }
  std::erase_if(state.slot_checks, [slot](const SlotCheck& check) { return check.slot == slot; });
}

asio::awaitable<std::expected<void, DispatcherError>> delete_slot(DispatcherState& state, SlotPosition slot,
                                                                  SlotRecord record) {
  supersede_queued_uploads(state, slot);
  auto response = co_await state.transport.exchange(DeviceCommand::DeleteId, slot);
  if (!response) {
    if (!response.error().is_nack(protocol::NackCode::Kind::IsNotUsed)) {
      co_return wrap_error(std::move(response.error()));
    }
    WLOG_WARN(kCoreTarget, "device reports slot not in use; clearing storage anyway", {"position", slot});
  }
  // Two awaits in one conditional expression are miscompiled by g++ 12.
  storage::StorageResult<void> removed;
  if (record == SlotRecord::Revoke)
    removed = co_await state.storage->revoke_by_position(slot);
  else
    removed = co_await state.storage->delete_by_position(slot);
  if (!removed) co_return wrap_error(std::move(removed.error()));
  co_return std::expected<void, DispatcherError>{};
}

asio::awaitable<std::expected<void, driver::DriverError>> set_template(DispatcherState& state, SlotPosition slot,
                                                                       Bytes template_bytes) {
  co_return co_await state.transport.send_with_data(DeviceCommand::SetTemplate, kSetTemplateFlag | slot,
                                                    std::move(template_bytes));
}

asio::awaitable<Outcome> require_enabled(DispatcherState& state, const UserId& user_id) {
  if (!state.resolver) co_return Outcome{};
  auto enabled = co_await state.resolver->is_enabled(user_id);
  if (!enabled) co_return wrap_error(std::move(enabled.error()));
  if (!*enabled) {
    WLOG_INFO(kCoreTarget, "user disabled — refusing", {"user_id", user_id});
    co_return wrap_error(resolver::ResolverError::user_disabled(user_id));
  }
  co_return Outcome{};
}

}  // namespace whorlnode::dispatcher
