// The short requests: liveness, the reader's count, the light, the security
// level, reading a template, finding a free slot and the deletes.

#include <utility>

#include "dispatcher/core_task.hpp"
#include "dispatcher/flow_helpers.hpp"
#include "dispatcher/operations.hpp"
#include "support/log.hpp"

namespace whorlnode::dispatcher {
namespace {

using protocol::DeviceCommand;

// One command whose acknowledgement is the whole answer.
asio::awaitable<Answer> acknowledged(DispatcherState& state, DeviceCommand command, std::uint32_t parameter,
                                     Reply reply) {
  auto response = co_await state.transport.exchange(command, parameter);
  if (!response) co_return wrap_error(std::move(response.error()));
  co_return reply;
}

}  // namespace

asio::awaitable<Answer> handle_ping(DispatcherState& state) {
  co_return co_await acknowledged(state, DeviceCommand::UsbInternalCheck, 0, reply::Pong{});
}

asio::awaitable<Answer> handle_enroll_count(DispatcherState& state) {
  auto response = co_await state.transport.exchange(DeviceCommand::EnrollCount, 0);
  if (!response) co_return wrap_error(std::move(response.error()));
  co_return reply::EnrollCount{response->parameter};
}

asio::awaitable<Answer> handle_set_led(DispatcherState& state, req::SetLed request) {
  co_return co_await acknowledged(state, DeviceCommand::CmosLed, request.on ? 1 : 0, reply::Ok{});
}

asio::awaitable<Answer> handle_set_security_level(DispatcherState& state, req::SetSecurityLevel request) {
  auto valid = check_security_level(request.level);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  auto sent = co_await send_security_level(state, request.level);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return reply::Ok{};
}

asio::awaitable<Answer> handle_get_template(DispatcherState& state, req::GetTemplate request) {
  auto data = co_await state.transport.receive_with_data(DeviceCommand::GetTemplate, request.position,
                                                         protocol::kTemplateFrameLen);
  if (!data) co_return wrap_error(std::move(data.error()));
  co_return reply::Template{request.position, std::move(data->second)};
}

asio::awaitable<Answer> handle_find_free_slot(DispatcherState& state) {
  auto slot = co_await state.storage->find_free_slot();
  if (!slot) co_return wrap_error(std::move(slot.error()));
  co_return reply::FreeSlot{*slot};
}

namespace {

// A delete whose record could not be changed after the reader erased the
// slot has failed, and leaves what it found: the slot gets its template
// back (the record's cached copy, else the shared one). Should that fail
// too, the slot is owed, so the next sync loads it; the record never goes
// on claiming a template its empty slot does not hold.
asio::awaitable<Answer> delete_or_put_back(DispatcherState& state, SlotPosition slot) {
  auto deleted = co_await delete_slot(state, slot, SlotRecord::Revoke);
  if (deleted) co_return reply::Ok{};
  const bool erased = deleted.error().kind != DispatcherError::Kind::Driver;
  if (!erased) co_return std::unexpected(std::move(deleted.error()));
  // The record the write could not change is still there.
  auto kept = co_await state.storage->get_by_position(slot);
  if (!kept || !*kept) co_return std::unexpected(std::move(deleted.error()));
  const storage::Enrollment& record = **kept;
  std::optional<Bytes> bytes = record.template_bytes;
  if (!bytes && state.template_store) {
    auto stored = co_await state.template_store->get(record.user_id);
    if (stored && *stored) bytes = std::move(**stored);
  }
  bool restored = false;
  if (bytes) {
    auto loaded = co_await set_template(state, slot, std::move(*bytes));
    restored = loaded.has_value();
  }
  if (restored) {
    WLOG_WARN(kCoreTarget, "delete failed at storage; template put back into its slot", {"user_id", record.user_id},
              {"position", slot});
  } else {
    WLOG_WARN(kCoreTarget, "delete failed at storage; slot owed to its record", {"user_id", record.user_id},
              {"position", slot});
    state.owed_slots.insert(slot);
    schedule_retry(state);
  }
  co_return std::unexpected(std::move(deleted.error()));
}

}  // namespace

asio::awaitable<Answer> handle_delete_by_position(DispatcherState& state, req::DeleteByPosition request) {
  co_return co_await delete_or_put_back(state, request.position);
}

asio::awaitable<Answer> handle_delete_by_user(DispatcherState& state, req::DeleteByUser request) {
  auto enrollment = co_await state.storage->get_by_user(std::move(request.user_id));
  if (!enrollment) co_return wrap_error(std::move(enrollment.error()));
  if (!*enrollment) co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::NotEnrolled));
  co_return co_await delete_or_put_back(state, (*enrollment)->position);
}

asio::awaitable<Answer> handle_delete_all(DispatcherState& state) {
  auto erased = co_await state.transport.exchange(DeviceCommand::DeleteAll, 0);
  if (!erased) {
    // An already empty reader refuses to erase; storage must still be
    // cleared, or records of templates the reader no longer holds would
    // stay behind for good.
    if (!erased.error().is_nack(protocol::NackCode::Kind::DbIsEmpty)) co_return wrap_error(std::move(erased.error()));
    WLOG_WARN(kCoreTarget, "device reports no templates; clearing storage anyway");
  }
  // Uploads queued before the reset would fill slots that no record will
  // account for once storage is cleared.
  supersede_sync(state);
  auto enrollments = co_await state.storage->list_all();
  if (!enrollments) co_return wrap_error(std::move(enrollments.error()));
  for (const auto& enrollment : *enrollments) {
    auto removed = co_await state.storage->delete_by_position(enrollment.position);
    if (!removed) co_return wrap_error(std::move(removed.error()));
  }
  // A reset: the reader takes the fleet's state again, at once rather than
  // at the next full sync (a change names only its own users).
  auto cleared = co_await state.storage->clear_revocations();
  if (!cleared) co_return wrap_error(std::move(cleared.error()));
  if (state.template_store) {
    state.retry_full = true;
    state.retry_at.reset();
    state.retry_pause = std::chrono::milliseconds(0);
    schedule_retry(state);
  }
  co_return reply::Ok{};
}

}  // namespace whorlnode::dispatcher
