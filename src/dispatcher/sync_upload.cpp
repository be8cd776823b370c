// The upload half of a template sync: begin_sync queues the templates and the
// core loop uploads one per turn while no request waits.

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "dispatcher/core_task.hpp"
#include "dispatcher/flow_helpers.hpp"
#include "dispatcher/operations.hpp"
#include "support/log.hpp"

namespace whorlnode::dispatcher {

void begin_sync(DispatcherState& state, std::vector<SyncEntry> entries, std::optional<ReplySender> reply) {
  if (state.pending_sync_reply) {
    if (reply) reply->send(std::unexpected(DispatcherError::of(DispatcherError::Kind::AlreadySyncing)));
    return;
  }
  if (entries.empty()) {
    note_sync_complete(state, 0, {});
    if (reply) reply->send(reply::SyncComplete{0, {}});
    return;
  }
  if (!reply) {
    // A sync nobody waits for still occupies the sync slot until it is done.
    auto [listenerless, dropped] = support::make_oneshot<Answer>(state.executor);
    reply.emplace(std::move(listenerless));
  }
  state.sync_total = entries.size();
  state.sync_queue.clear();
  for (auto& entry : entries) state.sync_queue.push_back(QueuedUpload{std::move(entry), false});
  state.sync_failed.clear();
  state.pending_sync_reply = std::move(reply);
  state.status->sync_started(state.sync_total);
  state.emit(event::SyncProgress{0, state.sync_total});
}

void note_sync_complete(DispatcherState& state, std::uint64_t total, std::vector<SlotPosition> failed) {
  state.status->sync_finished(
      status::SyncResult{std::chrono::system_clock::now(), true, total, std::move(failed), {}});
}

void note_sync_refused(DispatcherState& state, std::string error) {
  state.status->sync_finished(status::SyncResult{std::chrono::system_clock::now(), false, 0, {}, std::move(error)});
}

asio::awaitable<void> upload_step(DispatcherState& state) {
  if (state.sync_queue.empty()) co_return;
  QueuedUpload queued = std::move(state.sync_queue.front());
  state.sync_queue.pop_front();
  SyncEntry& entry = queued.entry;

  // A template of the wrong length would leave the reader waiting for the
  // rest of a data packet and read the next command as template bytes.
  // A failed upload leaves the slot owed: the next sync plans it first.
  if (queued.superseded) {
    WLOG_WARN(kCoreTarget, "sync: slot changed hands since the upload was planned; skipped",
              {"position", entry.position});
    state.sync_failed.push_back(entry.position);
  } else if (entry.template_bytes.size() != kTemplateLen) {
    WLOG_WARN(kCoreTarget, "sync: SetTemplate failed", {"position", entry.position},
              {"error", fmt::format("template is {} bytes, expected {}", entry.template_bytes.size(), kTemplateLen)});
    state.sync_failed.push_back(entry.position);
    state.owed_slots.insert(entry.position);
  } else {
    Bytes uploaded = entry.template_bytes;
    auto sent = co_await set_template(state, entry.position, std::move(entry.template_bytes));
    note_transport_result(state, !sent && sent.error().is_transport_failure(), true);
    if (!sent) {
      WLOG_WARN(kCoreTarget, "sync: SetTemplate failed", {"position", entry.position},
                {"error", sent.error().message()});
      state.sync_failed.push_back(entry.position);
      state.owed_slots.insert(entry.position);
    } else {
      state.owed_slots.erase(entry.position);
      co_await cache_in_record(state, entry.position, uploaded);
    }
  }

  const std::uint64_t done = state.sync_total - state.sync_queue.size();
  state.status->sync_done = done;
  state.emit(event::SyncProgress{done, state.sync_total});
  if (!state.sync_queue.empty()) co_return;

  note_sync_complete(state, state.sync_total, state.sync_failed);
  reply::SyncComplete complete{state.sync_total, std::move(state.sync_failed)};
  state.sync_failed.clear();
  state.sync_total = 0;
  auto reply = std::move(state.pending_sync_reply);
  state.pending_sync_reply.reset();
  if (reply) reply->send(std::move(complete));
}

asio::awaitable<void> cache_in_record(DispatcherState& state, SlotPosition slot, const Bytes& bytes) {
  auto record = co_await state.storage->get_by_position(slot);
  if (!record || !*record || (*record)->template_bytes == bytes) co_return;
  auto cached = co_await state.storage->cache_template((*record)->user_id, bytes);
  if (!cached)
    WLOG_WARN(kCoreTarget, "sync: could not cache the slot's template in its record", {"position", slot},
              {"user_id", (*record)->user_id}, {"error", DispatcherError::from(std::move(cached.error())).message()});
}

asio::awaitable<void> slot_check_step(DispatcherState& state) {
  if (state.slot_checks.empty()) co_return;
  SlotCheck check = std::move(state.slot_checks.front());
  state.slot_checks.pop_front();
  // Only while the slot is still this user's and nothing has cached its
  // template meanwhile.
  auto record = co_await state.storage->get_by_position(check.slot);
  if (!record || !*record || (*record)->user_id != check.user || (*record)->template_bytes) co_return;

  auto held = co_await state.transport.receive_with_data(protocol::DeviceCommand::GetTemplate, check.slot,
                                                         protocol::kTemplateFrameLen);
  const bool empty = !held && held.error().is_nack(protocol::NackCode::Kind::IsNotUsed);
  note_transport_result(state, !held && held.error().is_transport_failure(), true);
  if (!held && !empty) {
    // The next full sync checks it again: its record still caches nothing.
    WLOG_WARN(kCoreTarget, "sync: could not read a slot to compare with the store", {"position", check.slot},
              {"error", DispatcherError::from(std::move(held.error())).message()});
    co_return;
  }
  if (!empty && held->second == check.stored) {
    co_await cache_in_record(state, check.slot, check.stored);
    co_return;
  }
  WLOG_INFO(kCoreTarget, "sync: template changed in the store — reloading its slot", {"user_id", check.user},
            {"position", check.slot});
  Bytes uploaded = check.stored;
  auto sent = co_await set_template(state, check.slot, std::move(check.stored));
  note_transport_result(state, !sent && sent.error().is_transport_failure(), true);
  if (!sent) {
    WLOG_WARN(kCoreTarget, "sync: SetTemplate failed", {"position", check.slot}, {"error", sent.error().message()});
    state.owed_slots.insert(check.slot);
    co_return;
  }
  state.owed_slots.erase(check.slot);
  co_await cache_in_record(state, check.slot, uploaded);
}

}  // namespace whorlnode::dispatcher
