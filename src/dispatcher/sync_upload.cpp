// The upload half of a template sync: begin_sync queues the templates and the
// core loop uploads one per turn while no request waits.

#include <chrono>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "dispatcher/core_task.hpp"
#include "dispatcher/flow_helpers.hpp"
#include "dispatcher/operations.hpp"
#include "support/log.hpp"

namespace whorlnode::dispatcher {

using namespace asio::experimental::awaitable_operators;

void begin_sync(DispatcherState& state, std::vector<SyncEntry> entries, std::optional<ReplySender> reply) {
  if (state.pending_sync_reply) {
    if (reply) reply->send(std::unexpected(DispatcherError::of(DispatcherError::Kind::AlreadySyncing)));
    return;
  }
  if (entries.empty()) {
    // Nothing to upload; the planning may still have left users behind.
    std::vector<UserId> unfinished = std::move(state.sync_unfinished);
    state.sync_unfinished.clear();
    note_sync_complete(state, 0, {}, unfinished);
    reply::SyncComplete outcome{0, {}, std::move(unfinished)};
    if (!reply || reply->receiver_gone()) keep_for_retry(state, outcome);
    if (reply) reply->send(std::move(outcome));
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

void keep_for_retry(DispatcherState& state, const reply::SyncComplete& outcome) {
  if (outcome.complete()) {
    if (!state.retry_at) state.retry_pause = std::chrono::milliseconds(0);
    return;
  }
  state.retry_users.insert(outcome.unfinished.begin(), outcome.unfinished.end());
  if (!state.retry_users.empty() || !state.owed_slots.empty()) schedule_retry(state);
}

void abandon_plan(DispatcherState& state) {
  state.planned_loads.clear();
  state.sync_unfinished.clear();
}

void note_sync_complete(DispatcherState& state, std::uint64_t total, std::vector<SlotPosition> failed,
                        std::vector<UserId> unfinished) {
  state.status->sync_finished(status::SyncResult{std::chrono::system_clock::now(), true, total, std::move(failed), {},
                                                 std::move(unfinished)});
}

void note_sync_refused(DispatcherState& state, std::string error) {
  state.status->sync_finished(status::SyncResult{std::chrono::system_clock::now(), false, 0, {}, std::move(error)});
}

namespace {

asio::awaitable<storage::StorageResult<void>> insert_record(DispatcherState& state, const LoadedTemplate& loaded) {
  // Named first: g++ 12 destroys twice a temporary made inside co_await.
  storage::Enrollment record{loaded.user, loaded.slot, loaded.bytes};
  co_return co_await state.storage->insert(std::move(record));
}

// The record of a new user goes in once the slot holds the template. A user
// enrolled meanwhile elsewhere on this reader keeps that slot, and this one
// is taken back; a record that cannot be written leaves the user for the
// next try, with the slot taken back too, so no template sits in a slot
// nobody accounts for.
asio::awaitable<void> settle_record(DispatcherState& state, const LoadedTemplate& loaded,
                                    storage::StorageResult<void> inserted) {
  if (inserted) co_return;
  const bool enrolled_meanwhile = inserted.error().kind == storage::StorageError::Kind::UserAlreadyEnrolled;
  if (!enrolled_meanwhile) {
    WLOG_WARN(kCoreTarget, "sync: could not record a loaded template; slot taken back, user left for the next try",
              {"user_id", loaded.user}, {"position", loaded.slot},
              {"error", DispatcherError::from(std::move(inserted.error())).message()});
    state.sync_unfinished.push_back(loaded.user);
  }
  auto erased = co_await state.transport.exchange(protocol::DeviceCommand::DeleteId, loaded.slot);
  if (!erased && !erased.error().is_nack(protocol::NackCode::Kind::IsNotUsed))
    WLOG_WARN(kCoreTarget, "sync: could not take back an unrecorded slot; the next reconcile erases it",
              {"position", loaded.slot}, {"error", erased.error().message()});
}

// The next upload, with the record of the one before written beside it: the
// record touches CouchDB only, the upload the line only.
asio::awaitable<std::expected<void, driver::DriverError>> upload_beside_record(DispatcherState& state,
                                                                               SlotPosition slot, Bytes bytes) {
  if (!state.unrecorded) co_return co_await set_template(state, slot, std::move(bytes));
  const LoadedTemplate loaded = std::move(*state.unrecorded);
  state.unrecorded.reset();
  auto both = set_template(state, slot, std::move(bytes)) && insert_record(state, loaded);
  auto results = co_await std::move(both);
  co_await settle_record(state, loaded, std::move(std::get<1>(results)));
  co_return std::move(std::get<0>(results));
}

void finish_sync(DispatcherState& state) {
  note_sync_complete(state, state.sync_total, state.sync_failed, state.sync_unfinished);
  reply::SyncComplete complete{state.sync_total, std::move(state.sync_failed), std::move(state.sync_unfinished)};
  state.sync_failed.clear();
  state.sync_unfinished.clear();
  state.sync_total = 0;
  auto reply = std::move(state.pending_sync_reply);
  state.pending_sync_reply.reset();
  if (!reply || reply->receiver_gone()) keep_for_retry(state, complete);
  if (reply) reply->send(std::move(complete));
}

}  // namespace

asio::awaitable<void> record_loaded(DispatcherState& state) {
  if (!state.unrecorded) co_return;
  const LoadedTemplate loaded = std::move(*state.unrecorded);
  state.unrecorded.reset();
  auto inserted = co_await insert_record(state, loaded);
  co_await settle_record(state, loaded, std::move(inserted));
}

void supersede_sync(DispatcherState& state) {
  for (const auto& queued : state.sync_queue) state.sync_failed.push_back(queued.entry.position);
  state.sync_queue.clear();
  for (auto& [slot, user] : state.planned_loads) state.sync_unfinished.push_back(std::move(user));
  state.planned_loads.clear();
  if (state.unrecorded) state.sync_unfinished.push_back(std::move(state.unrecorded->user));
  state.unrecorded.reset();
  state.owed_slots.clear();
  state.slot_checks.clear();
  if (!state.pending_sync_reply) {
    state.sync_unfinished.clear();
    state.sync_failed.clear();
    return;
  }
  WLOG_WARN(kCoreTarget, "sync: the reader was reset; uploads left of the running sync dropped",
            {"dropped", state.sync_failed.size()});
  state.emit(event::SyncProgress{state.sync_total, state.sync_total});
  finish_sync(state);
}

asio::awaitable<void> upload_step(DispatcherState& state) {
  if (state.sync_queue.empty()) co_return;
  QueuedUpload queued = std::move(state.sync_queue.front());
  state.sync_queue.pop_front();
  SyncEntry& entry = queued.entry;
  // A new user's load: the record follows the upload.
  std::optional<UserId> new_user;
  if (auto planned = state.planned_loads.find(entry.position); planned != state.planned_loads.end() && !queued.superseded) {
    new_user = std::move(planned->second);
    state.planned_loads.erase(planned);
  }
  // A failed upload leaves the slot owed (the next sync plans it first), or,
  // for a new user who has no record yet, leaves the user unfinished.
  auto failed = [&](SlotPosition slot) {
    state.sync_failed.push_back(slot);
    if (new_user)
      state.sync_unfinished.push_back(std::move(*new_user));
    else
      state.owed_slots.insert(slot);
  };

  // A template of the wrong length would leave the reader waiting for the
  // rest of a data packet and read the next command as template bytes.
  if (queued.superseded) {
    WLOG_WARN(kCoreTarget, "sync: slot changed hands since the upload was planned; skipped",
              {"position", entry.position});
    state.sync_failed.push_back(entry.position);
  } else if (entry.template_bytes.size() != kTemplateLen) {
    WLOG_WARN(kCoreTarget, "sync: SetTemplate failed", {"position", entry.position},
              {"error", fmt::format("template is {} bytes, expected {}", entry.template_bytes.size(), kTemplateLen)});
    failed(entry.position);
  } else {
    Bytes uploaded = entry.template_bytes;
    auto sent = co_await upload_beside_record(state, entry.position, std::move(entry.template_bytes));
    note_transport_result(state, !sent && sent.error().is_transport_failure(), true);
    if (!sent) {
      WLOG_WARN(kCoreTarget, "sync: SetTemplate failed", {"position", entry.position},
                {"error", sent.error().message()});
      failed(entry.position);
    } else if (new_user) {
      state.unrecorded = LoadedTemplate{entry.position, std::move(*new_user), std::move(uploaded)};
    } else {
      state.owed_slots.erase(entry.position);
      co_await cache_in_record(state, entry.position, uploaded);
    }
  }

  const std::uint64_t done = state.sync_total - state.sync_queue.size();
  state.status->sync_done = done;
  state.emit(event::SyncProgress{done, state.sync_total});
  if (!state.sync_queue.empty()) co_return;
  co_await record_loaded(state);
  finish_sync(state);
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
