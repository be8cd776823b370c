#pragma once
// The operations the core task runs for each request kind. Each takes the
// state exclusively for as long as it runs.

#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "dispatcher/state.hpp"

namespace whorlnode::dispatcher {

using Plan = std::expected<std::vector<SyncEntry>, DispatcherError>;

// ---- simple operations --------------------------------------------------------
asio::awaitable<Answer> handle_ping(DispatcherState& state);
asio::awaitable<Answer> handle_enroll_count(DispatcherState& state);
asio::awaitable<Answer> handle_set_led(DispatcherState& state, req::SetLed request);
asio::awaitable<Answer> handle_set_security_level(DispatcherState& state, req::SetSecurityLevel request);
asio::awaitable<Answer> handle_get_template(DispatcherState& state, req::GetTemplate request);
asio::awaitable<Answer> handle_find_free_slot(DispatcherState& state);
asio::awaitable<Answer> handle_delete_by_position(DispatcherState& state, req::DeleteByPosition request);
asio::awaitable<Answer> handle_delete_by_user(DispatcherState& state, req::DeleteByUser request);
asio::awaitable<Answer> handle_delete_all(DispatcherState& state);

// ---- the upload mechanism ---------------------------------------------------
// Starts uploading `entries`; answers at once with AlreadySyncing while a sync
// runs, or with an empty SyncComplete for an empty list.
void begin_sync(DispatcherState& state, std::vector<SyncEntry> entries, std::optional<ReplySender> reply);
// Uploads the front entry of the sync queue (one turn of the core loop).
asio::awaitable<void> upload_step(DispatcherState& state);
// The last sync's outcome on the status board: finished (with the slots that
// failed), or refused before its first upload because planning failed.
void note_sync_complete(DispatcherState& state, std::uint64_t total, std::vector<SlotPosition> failed);
void note_sync_refused(DispatcherState& state, std::string error);

// ---- enrollment ---------------------------------------------------------------
asio::awaitable<Answer> handle_enroll_user(DispatcherState& state, req::EnrollUser request);
asio::awaitable<Answer> handle_enroll_by_badge(DispatcherState& state, req::EnrollByBadge request);

// ---- identify and verify --------------------------------------------------------
asio::awaitable<Answer> handle_identify_once(DispatcherState& state, req::IdentifyOnce request);
asio::awaitable<Answer> handle_verify_user(DispatcherState& state, req::VerifyUser request);
asio::awaitable<Answer> handle_verify_by_badge(DispatcherState& state, req::VerifyByBadge request);
asio::awaitable<Answer> handle_verify_last_capture(DispatcherState& state, req::VerifyLastCapture request);

// ---- planning and reconcile ---------------------------------------------------
asio::awaitable<Plan> plan_from_storage(DispatcherState& state, bool load_unmapped);
asio::awaitable<Plan> reconcile(DispatcherState& state, bool load_unmapped);
// The same rules as plan_from_storage, for the named users only.
asio::awaitable<Plan> plan_for_users(DispatcherState& state, std::vector<UserId> users);

}  // namespace whorlnode::dispatcher
