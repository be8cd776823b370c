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

// A re-enrollment keeps the user's current template aside, so an attempt
// that fails can put it back and leave what it found.
struct Previous {
  SlotPosition slot = 0;
  std::optional<Bytes> template_bytes;  // none: it was nowhere to be found
};

// The template in the user's slot: the reader's own copy first, then the
// shared store's, then the copy cached in the record.
asio::awaitable<std::optional<Bytes>> keep_aside(DispatcherState& state, const storage::Enrollment& record) {
  auto read = co_await state.transport.receive_with_data(DeviceCommand::GetTemplate, record.position,
                                                         protocol::kTemplateFrameLen);
  if (read && read->second.size() == kTemplateLen) co_return std::move(read->second);
  if (state.template_store) {
    auto stored = co_await state.template_store->get(record.user_id);
    if (stored && *stored) co_return std::move(**stored);
  }
  co_return record.template_bytes;
}

// The end of a re-enrollment, finished or undone: the slot holds what the
// shared store says again, so the record's mark goes. A mark that stays only
// makes the next reconcile rewrite the slot from the shared copy.
asio::awaitable<void> unmark_reenrolling(DispatcherState& state, const UserId& user_id) {
  auto unmarked = co_await state.storage->mark_reenrolling(user_id, false);
  if (!unmarked)
    WLOG_WARN(kCoreTarget, "could not clear the re-enrollment mark; the next reconcile rewrites the slot",
              {"user_id", user_id}, {"error", DispatcherError::from(std::move(unmarked.error())).message()});
}

// After a failed re-enrollment: the old template goes back into its slot,
// whose record was never touched.
asio::awaitable<void> put_back(DispatcherState& state, const UserId& user_id, Previous previous) {
  if (!previous.template_bytes) {
    WLOG_WARN(kCoreTarget, "re-enrollment failed; no copy of the old template to put back", {"user_id", user_id},
              {"position", previous.slot});
    co_return;
  }
  supersede_queued_uploads(state, previous.slot);
  auto restored = co_await set_template(state, previous.slot, std::move(*previous.template_bytes));
  if (!restored) {
    WLOG_WARN(kCoreTarget, "re-enrollment failed; could not put the old template back", {"user_id", user_id},
              {"position", previous.slot}, {"error", restored.error().message()});
    co_return;
  }
  WLOG_INFO(kCoreTarget, "re-enrollment failed; old template put back", {"user_id", user_id},
            {"position", previous.slot});
  co_await unmark_reenrolling(state, user_id);
}

// Erases the user's slot on the reader only (the reader would refuse the
// same finger as a duplicate otherwise); the record stays until the new
// enrollment is complete.
asio::awaitable<std::expected<std::optional<Previous>, DispatcherError>> clear_for_reenrollment(
    DispatcherState& state, const UserId& user_id) {
  auto existing = co_await state.storage->get_by_user(user_id);
  if (!existing) co_return wrap_error(std::move(existing.error()));
  if (!*existing) co_return std::optional<Previous>();
  const SlotPosition old_slot = (*existing)->position;
  WLOG_INFO(kCoreTarget, "re-enrolling: deleting existing", {"user_id", user_id}, {"position", old_slot});
  auto kept = co_await keep_aside(state, **existing);
  Previous previous{old_slot, std::move(kept)};
  // From the erase until the new template is in the shared store, the slot
  // holds what nobody else has; should the process die meanwhile, the mark
  // tells the reconcile after the restart to put the shared copy back.
  auto marked = co_await state.storage->mark_reenrolling(user_id, true);
  if (!marked) co_return wrap_error(std::move(marked.error()));
  supersede_queued_uploads(state, old_slot);
  auto erased = co_await state.transport.exchange(DeviceCommand::DeleteId, old_slot);
  if (!erased && !erased.error().is_nack(Nack::IsNotUsed)) {
    co_await unmark_reenrolling(state, user_id);
    co_return wrap_error(std::move(erased.error()));
  }
  co_return std::optional<Previous>(std::move(previous));
}

// Takes a slot back from the reader after a failed enrollment, so the next
// enrollment finds it free. A failure is only logged: the start of the next
// enrollment clears a slot it finds occupied.
asio::awaitable<void> release_slot(DispatcherState& state, SlotPosition slot) {
  auto erased = co_await state.transport.exchange(DeviceCommand::DeleteId, slot);
  if (!erased && !erased.error().is_nack(Nack::IsNotUsed))
    WLOG_WARN(kCoreTarget, "could not clear the slot of a failed enrollment", {"position", slot},
              {"error", DispatcherError::from(std::move(erased.error())).message()});
}

// A slot a running sync is about to load a new user into is not free.
asio::awaitable<std::expected<SlotPosition, DispatcherError>> free_slot(DispatcherState& state) {
  auto slot = co_await next_free_slot(state);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  if (!*slot) co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::NoFreeSlot));
  co_return **slot;
}

// A template the site disabled in the shared store stands for a person
// disabled everywhere; an enrollment here would write an enabled template
// over it and let them back in at every door. So it is refused before
// anyone touches the sensor.
asio::awaitable<Outcome> refuse_disabled_template(DispatcherState& state, const UserId& user_id) {
  if (!state.template_store) co_return Outcome{};
  auto disabled = co_await state.template_store->is_disabled(user_id);
  if (!disabled) co_return wrap_error(std::move(disabled.error()));
  if (!*disabled) co_return Outcome{};
  WLOG_INFO(kCoreTarget, "enroll: template disabled in the shared store — refusing", {"user_id", user_id});
  co_return wrap_error(resolver::ResolverError::user_disabled(user_id));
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

// EnrollStart, the light and the three steps. A slot storage thinks free
// may still hold a template nobody recorded (a crash between the reader's
// store and the record's write); no record accounts for it, so it is
// cleared, as a reconcile would, rather than failing every enrollment.
asio::awaitable<Outcome> capture_into(DispatcherState& state, SlotPosition slot) {
  supersede_queued_uploads(state, slot);
  auto started = co_await state.transport.exchange(DeviceCommand::EnrollStart, slot);
  if (!started && started.error().is_nack(Nack::IsAlreadyUsed)) {
    WLOG_WARN(kCoreTarget, "enroll: slot holds a template no record accounts for; clearing it", {"position", slot});
    auto erased = co_await state.transport.exchange(DeviceCommand::DeleteId, slot);
    if (!erased) co_return wrap_error(std::move(erased.error()));
    started = co_await state.transport.exchange(DeviceCommand::EnrollStart, slot);
  }
  if (!started) co_return wrap_error(std::move(started.error()));

  co_await set_light(state, true);
  auto steps = co_await run_enroll_steps(state);
  co_await set_light(state, false);
  // A failed capture leaves only the reader's half-made template behind; the
  // next EnrollStart starts over.
  co_return steps;
}

// Pauses between attempts at the shared copy: a short CouchDB hiccup passes,
// a person at the sensor does not wait long.
constexpr std::chrono::milliseconds kCopyRetryPauses[] = {std::chrono::milliseconds(100),
                                                          std::chrono::milliseconds(400)};

// The shared copy belongs to the enrollment: without it, the next sync on
// any reader would read the record as a revoked user's and erase it. Tried
// a few times; the last error is the answer.
asio::awaitable<Outcome> copy_template_to_store(DispatcherState& state, const UserId& user_id, SlotPosition slot,
                                                std::optional<Bytes> bytes) {
  for (std::size_t attempt = 0;; ++attempt) {
    std::optional<DispatcherError> failed;
    if (!bytes) {
      auto read = co_await state.transport.receive_with_data(DeviceCommand::GetTemplate, slot,
                                                             protocol::kTemplateFrameLen);
      if (read)
        bytes = std::move(read->second);
      else
        failed = DispatcherError::from(std::move(read.error()));
    }
    if (bytes) {
      Bytes copy = *bytes;
      auto saved = co_await state.template_store->save(user_id, std::move(copy));
      if (saved) {
        WLOG_INFO(kCoreTarget, "template saved to shared store", {"user_id", user_id}, {"position", slot},
                  {"len", bytes->size()});
        co_return Outcome{};
      }
      failed = DispatcherError::from(std::move(saved.error()));
    }
    WLOG_WARN(kCoreTarget, "failed to save template to shared store", {"user_id", user_id},
              {"error", failed->message()});
    if (attempt == std::size(kCopyRetryPauses)) co_return std::unexpected(std::move(*failed));
    co_await state.sleep(kCopyRetryPauses[attempt]);
  }
}

// A new enrollment whose shared copy could not be made is taken back whole:
// the record first, then the slot. A user deleted here before gets the
// revocation marker back that the enrollment's record replaced; without it
// the next sync would load the old shared template again.
asio::awaitable<void> undo_new_enrollment(DispatcherState& state, const UserId& user_id, SlotPosition slot,
                                          bool was_revoked) {
  WLOG_WARN(kCoreTarget, "enrollment undone: no shared copy of the template", {"user_id", user_id},
            {"position", slot});
  storage::StorageResult<void> removed;
  if (was_revoked)
    removed = co_await state.storage->revoke_by_position(slot);
  else
    removed = co_await state.storage->delete_by_position(slot);
  if (!removed) {
    WLOG_WARN(kCoreTarget, "could not remove the record of an undone enrollment", {"user_id", user_id},
              {"error", DispatcherError::from(std::move(removed.error())).message()});
    co_return;
  }
  co_await release_slot(state, slot);
}

// Records a new user's slot once the reader holds the template. A failed
// write gives the slot back; a user who became enrolled meanwhile keeps it.
asio::awaitable<Outcome> record_new(DispatcherState& state, const UserId& user_id, SlotPosition slot,
                                    std::optional<Bytes> template_bytes) {
  storage::Enrollment record{user_id, slot, std::move(template_bytes)};
  auto inserted = co_await state.storage->insert(std::move(record));
  if (inserted) co_return Outcome{};
  if (inserted.error().kind == storage::StorageError::Kind::UserAlreadyEnrolled) {
    WLOG_WARN(kCoreTarget, "race: user became enrolled during our flow; orphaned device slot", {"position", slot});
    co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::UserAlreadyEnrolled));
  }
  co_await release_slot(state, slot);
  co_return wrap_error(std::move(inserted.error()));
}

// The shared copy of a finished enrollment; when it cannot be made, the
// enrollment is undone (a re-enrollment gets its old template back).
asio::awaitable<Outcome> finish_with_copy(DispatcherState& state, const UserId& user_id, SlotPosition slot,
                                          std::optional<Previous> previous, std::optional<Bytes> captured,
                                          bool was_revoked) {
  if (!state.template_store) co_return Outcome{};
  auto copied = co_await copy_template_to_store(state, user_id, slot, std::move(captured));
  if (copied) co_return copied;
  if (previous)
    co_await put_back(state, user_id, std::move(*previous));
  else
    co_await undo_new_enrollment(state, user_id, slot, was_revoked);
  co_return copied;
}

// The template the reader made of the captures. The record caches it, so
// that a sync can tell when the store's copy changed without asking the
// reader; none when it cannot be read (the copy step reads again).
asio::awaitable<std::optional<Bytes>> read_captured(DispatcherState& state, SlotPosition slot) {
  auto read = co_await state.transport.receive_with_data(DeviceCommand::GetTemplate, slot,
                                                         protocol::kTemplateFrameLen);
  if (!read || read->second.size() != kTemplateLen) co_return std::nullopt;
  co_return std::move(read->second);
}

}  // namespace

asio::awaitable<std::expected<SlotPosition, DispatcherError>> enroll(DispatcherState& state, UserId user_id) {
  if (auto allowed = co_await refuse_disabled_template(state, user_id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Whether the user was deleted on this reader: an enrollment that is
  // undone leaves the user deleted here again.
  auto revoked = co_await state.storage->is_revoked(user_id);
  if (!revoked) co_return wrap_error(std::move(revoked.error()));
  const bool was_revoked = *revoked;
  // A re-enrollment captures into the user's own slot: the record names it
  // throughout, and a failure puts the old template back.
  auto previous = co_await clear_for_reenrollment(state, user_id);
  if (!previous) co_return std::unexpected(std::move(previous.error()));
  SlotPosition slot = 0;
  if (*previous) {
    slot = (*previous)->slot;
  } else {
    auto free = co_await free_slot(state);
    if (!free) co_return std::unexpected(std::move(free.error()));
    slot = *free;
  }

  auto captured = co_await capture_into(state, slot);
  if (!captured) {
    if (*previous) co_await put_back(state, user_id, std::move(**previous));
    co_return std::unexpected(std::move(captured.error()));
  }
  std::optional<Bytes> made = co_await read_captured(state, slot);
  const bool reenrolled = previous->has_value();
  if (!reenrolled) {
    auto recorded = co_await record_new(state, user_id, slot, made);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  }
  auto copied = co_await finish_with_copy(state, user_id, slot, std::move(*previous), made, was_revoked);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // The kept record now stands for the new template.
  if (reenrolled && made) co_await cache_in_record(state, slot, *made);
  if (reenrolled) co_await unmark_reenrolling(state, user_id);
  co_return slot;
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

  auto stored = co_await state.template_store->get(user_id);
  if (!stored) co_return wrap_error(std::move(stored.error()));
  if (!*stored) {
    auto slot = co_await enroll(state, user_id);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    co_return reply::EnrolledAt{*slot};
  }

  WLOG_INFO(kCoreTarget, "template found in shared store — syncing without capture", {"user_id", user_id});
  auto existing = co_await state.storage->get_by_user(user_id);
  if (!existing) co_return wrap_error(std::move(existing.error()));
  if (*existing) {
    // The user's own slot takes the shared template; its record stays.
    const SlotPosition slot = (*existing)->position;
    WLOG_INFO(kCoreTarget, "re-enrolling: deleting existing", {"user_id", user_id}, {"position", slot});
    auto kept = co_await keep_aside(state, **existing);
    Previous previous{slot, std::move(kept)};
    supersede_queued_uploads(state, slot);
    Bytes shared = **stored;
    auto loaded = co_await set_template(state, slot, std::move(**stored));
    if (!loaded) {
      co_await put_back(state, user_id, std::move(previous));
      co_return wrap_error(std::move(loaded.error()));
    }
    co_await cache_in_record(state, slot, shared);
    co_return reply::EnrolledAt{slot};
  }

  auto slot = co_await free_slot(state);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  supersede_queued_uploads(state, *slot);
  Bytes shared = **stored;
  auto loaded = co_await set_template(state, *slot, std::move(**stored));
  if (!loaded) co_return wrap_error(std::move(loaded.error()));
  auto recorded = co_await record_new(state, user_id, *slot, std::move(shared));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return reply::EnrolledAt{*slot};
}

}  // namespace whorlnode::dispatcher
