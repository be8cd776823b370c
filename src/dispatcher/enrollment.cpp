// Enrollment: three guided captures into a free slot, then the storage record
// and a best-effort copy of the template into the shared store. EnrollByBadge
// skips the captures when the shared store already has the user's template.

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

constexpr std::uint32_t kEnrollCaptureParameter = 1;

DeviceCommand enroll_command(std::uint8_t step) {
  switch (step) {
    case 1: return DeviceCommand::Enroll1;
    case 2: return DeviceCommand::Enroll2;
    default: return DeviceCommand::Enroll3;
  }
}

// Removes an older enrollment of the user: the reader slot with its record.
// Returns whether one existed.
asio::awaitable<std::expected<bool, DispatcherError>> drop_existing(DispatcherState& state, UserId user_id) {
  auto existing = co_await state.storage->get_by_user(user_id);
  if (!existing) co_return wrap_error(std::move(existing.error()));
  if (!*existing) co_return false;
  const SlotPosition old_slot = (*existing)->position;
  WLOG_INFO(kCoreTarget, "re-enrolling: deleting existing", {"user_id", user_id}, {"position", old_slot});
  auto deleted = co_await delete_slot(state, old_slot);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return true;
}

asio::awaitable<std::expected<SlotPosition, DispatcherError>> free_slot(DispatcherState& state) {
  auto slot = co_await state.storage->find_free_slot();
  if (!slot) co_return wrap_error(std::move(slot.error()));
  if (!*slot) co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::NoFreeSlot));
  co_return **slot;
}

// The three steps; on return the light is still on.
asio::awaitable<Outcome> run_enroll_steps(DispatcherState& state) {
  const auto press_wait = state.timing.finger_wait;
  for (std::uint8_t step = 1; step <= 3; ++step) {
    std::uint8_t attempts = kCaptureAttempts;
    for (;;) {
      state.emit(event::EnrollWaiting{step});
      auto pressed = co_await wait_for_finger(state, press_wait, "press", FingerState::Pressed, step);
      if (!pressed) co_return pressed;

      auto captured = co_await state.transport.exchange(DeviceCommand::Capture, kEnrollCaptureParameter);
      if (!captured) {
        if (!captured.error().is_nack(Nack::FingerIsNotPressed))
          co_return wrap_error(std::move(captured.error()));
        --attempts;
        if (attempts == 0)
          co_return std::unexpected(DispatcherError::enroll_timeout(step, "capture (finger kept lifting)"));
        WLOG_DEBUG(kCoreTarget, "capture: FingerIsNotPressed; retry", {"step", step}, {"remaining", attempts});
        continue;
      }

      auto accepted = co_await state.transport.exchange(enroll_command(step), 0);
      if (accepted) {
        state.emit(event::EnrollStepComplete{step});
        if (step < 3) {
          auto lifted = co_await wait_for_finger(state, press_wait, "release", FingerState::Lifted, step);
          if (!lifted) co_return lifted;
        }
        break;
      }

      driver::DriverError& error = accepted.error();
      if (error.is_nack(Nack::BadFinger)) {
        --attempts;
        state.emit(event::EnrollStepRetrying{step, "bad-finger"});
        if (attempts == 0) co_return std::unexpected(DispatcherError::bad_finger(kCaptureAttempts));
        WLOG_DEBUG(kCoreTarget, "enroll: BadFinger; retry", {"step", step}, {"remaining", attempts});
        auto lifted = co_await wait_for_finger(state, press_wait, "release", FingerState::Lifted, step);
        if (!lifted) co_return lifted;
        continue;
      }
      if (error.is_nack(Nack::EnrollFailed)) co_return std::unexpected(DispatcherError::enroll_failed(step));
      if (error.is_nack(Nack::DuplicatedId)) {
        // The reader names the slot that already holds this finger.
        const auto holder_slot = static_cast<SlotPosition>(error.nack.value);
        std::optional<UserId> holder;
        auto record = co_await state.storage->get_by_position(holder_slot);
        if (record && *record) holder = (*record)->user_id;
        co_return std::unexpected(DispatcherError::duplicate_fingerprint(holder_slot, std::move(holder)));
      }
      co_return wrap_error(std::move(error));
    }
  }
  co_return Outcome{};
}

// Best effort: the enrollment stands whether or not the copy is saved.
asio::awaitable<void> copy_template_to_store(DispatcherState& state, UserId user_id, SlotPosition slot) {
  auto read = co_await state.transport.receive_with_data(DeviceCommand::GetTemplate, slot,
                                                         protocol::kTemplateFrameLen);
  if (!read) {
    const auto error = DispatcherError::from(std::move(read.error()));
    WLOG_WARN(kCoreTarget, "failed to save template to shared store", {"user_id", user_id},
              {"error", error.message()});
    co_return;
  }
  Bytes bytes = std::move(read->second);
  const std::size_t len = bytes.size();
  auto saved = co_await state.template_store->save(user_id, std::move(bytes));
  if (!saved) {
    const auto error = DispatcherError::from(std::move(saved.error()));
    WLOG_WARN(kCoreTarget, "failed to save template to shared store", {"user_id", user_id},
              {"error", error.message()});
    co_return;
  }
  WLOG_INFO(kCoreTarget, "template saved to shared store", {"user_id", user_id}, {"position", slot},
            {"len", len});
}

}  // namespace

asio::awaitable<std::expected<SlotPosition, DispatcherError>> enroll(DispatcherState& state, UserId user_id) {
  auto dropped = co_await drop_existing(state, user_id);
  if (!dropped) co_return std::unexpected(std::move(dropped.error()));
  if (*dropped) {
    auto removed = co_await state.storage->delete_by_user(user_id);
    if (!removed) co_return wrap_error(std::move(removed.error()));
  }

  auto slot = co_await free_slot(state);
  if (!slot) co_return std::unexpected(std::move(slot.error()));

  auto started = co_await state.transport.exchange(DeviceCommand::EnrollStart, *slot);
  if (!started) co_return wrap_error(std::move(started.error()));

  co_await set_light(state, true);
  auto steps = co_await run_enroll_steps(state);
  co_await set_light(state, false);
  // A failed enrollment leaves the reader's half-made template behind; the
  // next EnrollStart starts over.
  if (!steps) co_return std::unexpected(std::move(steps.error()));

  storage::Enrollment record{user_id, *slot, std::nullopt};
  auto inserted = co_await state.storage->insert(std::move(record));
  if (!inserted) {
    if (inserted.error().kind == storage::StorageError::Kind::UserAlreadyEnrolled) {
      WLOG_WARN(kCoreTarget, "race: user became enrolled during our flow; orphaned device slot",
                {"position", *slot});
      co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::UserAlreadyEnrolled));
    }
    co_return wrap_error(std::move(inserted.error()));
  }

  if (state.template_store) co_await copy_template_to_store(state, user_id, *slot);
  co_return *slot;
}

asio::awaitable<Answer> handle_enroll_user(DispatcherState& state, req::EnrollUser request) {
  if (state.resolver) {
    resolver::ResolveInput input = resolver::ByUserId{request.user_id};
    auto resolved = co_await state.resolver->resolve(std::move(input));
    if (!resolved) co_return wrap_error(std::move(resolved.error()));
  }
  auto slot = co_await enroll(state, std::move(request.user_id));
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  co_return reply::EnrolledAt{*slot};
}

asio::awaitable<Answer> handle_enroll_by_badge(DispatcherState& state, req::EnrollByBadge request) {
  if (!state.resolver || !state.template_store)
    co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::ModeNotAvailable));

  resolver::ResolveInput input = resolver::ByBadge{std::move(request.badge), std::move(request.contract)};
  auto resolved = co_await state.resolver->resolve(std::move(input));
  if (!resolved) co_return wrap_error(std::move(resolved.error()));
  const UserId user_id = resolved->user_id;
  WLOG_INFO(kCoreTarget, "badge resolved", {"user_id", user_id}, {"name", resolved->name.value_or("")});
  // A credential switched off, or of another contract than this reader's,
  // gets no slot: the next sync would only take it away again.
  if (auto allowed = co_await require_enabled(state, user_id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));

  auto dropped = co_await drop_existing(state, user_id);
  if (!dropped) co_return std::unexpected(std::move(dropped.error()));

  auto stored = co_await state.template_store->get(user_id);
  if (!stored) co_return wrap_error(std::move(stored.error()));
  if (!*stored) {
    auto slot = co_await enroll(state, user_id);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    co_return reply::EnrolledAt{*slot};
  }

  WLOG_INFO(kCoreTarget, "template found in shared store — syncing without capture", {"user_id", user_id});
  auto slot = co_await free_slot(state);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  auto loaded = co_await set_template(state, *slot, std::move(**stored));
  if (!loaded) co_return wrap_error(std::move(loaded.error()));
  storage::Enrollment record{user_id, *slot, std::nullopt};
  auto inserted = co_await state.storage->insert(std::move(record));
  if (!inserted) co_return wrap_error(std::move(inserted.error()));
  co_return reply::EnrolledAt{*slot};
}

}  // namespace whorlnode::dispatcher
