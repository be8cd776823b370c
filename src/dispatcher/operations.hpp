#pragma once
// The operations the core task runs for each request kind. Each takes the
// state exclusively for as long as it runs.

#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// Writes the record of the last new user loaded, if it is still to be written.
asio::awaitable<void> record_loaded(DispatcherState& state);
// Checks the front slot check: reads the slot, reloads it when it does not
// hold the store's template, and caches the template in the record.
asio::awaitable<void> slot_check_step(DispatcherState& state);
// The record at `slot` caches `bytes` (it is what the slot now holds); a
// failure is only logged, since the next sync compares again.
asio::awaitable<void> cache_in_record(DispatcherState& state, SlotPosition slot, const Bytes& bytes);
// The last sync's outcome on the status board: finished (with the slots that
// failed), or refused before its first upload because planning failed.
void note_sync_complete(DispatcherState& state, std::uint64_t total, std::vector<SlotPosition> failed,
                        std::vector<UserId> unfinished = {});
// Sets the time for trying again what was left behind (see `retry_at`),
// unless one is set already.
void schedule_retry(DispatcherState& state);
// The outcome of a sync nobody waits for: what it left behind is the
// dispatcher's own to try again.
void keep_for_retry(DispatcherState& state, const reply::SyncComplete& outcome);
// A planning that failed leaves nothing behind: no slot kept for a new user,
// no user noted as unfinished.
void abandon_plan(DispatcherState& state);
// The reader was reset under the running sync: every upload left is dropped
// and the sync answers now, naming the slots and users it did not get to.
void supersede_sync(DispatcherState& state);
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
// Whether a plan queues slot checks for records that cache no template. The
// start-up reconcile leaves them to the periodic full sync: a reader of
// records from an older version would otherwise read every slot after each
// start, while the feed already brings any template that changed meanwhile.
enum class UncachedSlots : std::uint8_t { Check, Leave };
asio::awaitable<Plan> plan_from_storage(DispatcherState& state, UncachedSlots uncached = UncachedSlots::Check);
asio::awaitable<Plan> reconcile(DispatcherState& state, UncachedSlots uncached = UncachedSlots::Check);
// The same rules as plan_from_storage, for the named users only.
asio::awaitable<Plan> plan_for_users(DispatcherState& state, std::vector<UserId> users);
// A user who keeps her record and whose template the store holds: a cached
// template that differs from the store's plans the store's into her slot;
// without a cached one, her slot is checked once the reader is idle.
void plan_kept_user(DispatcherState& state, const storage::Enrollment& record, Bytes stored,
                    std::vector<SyncEntry>& plan, UncachedSlots uncached = UncachedSlots::Check);
// What the resolver answered for `user`: none when it could not say, which is
// warned with `unknown_line`; not knowing is no reason to act on anyone.
inline constexpr std::string_view kEnabledUnknownKeeping = "sync: could not check enabled status, keeping user";
inline constexpr std::string_view kEnabledUnknownSkipping = "sync: could not check enabled status, skipping";
std::optional<bool> enabled_answer(resolver::ResolverResult<bool>& answer, const UserId& user,
                                   std::string_view unknown_line);
// Erases the user's slot from the reader and the user's record from storage.
asio::awaitable<std::expected<void, DispatcherError>> remove_from_device(DispatcherState& state,
                                                                        const storage::Enrollment& record);
// Keeps a free slot for the user and plans the template into it; the record
// is written once the upload has succeeded. False when the reader is full:
// the caller loads nobody else new, and the user is noted as not fitting.
asio::awaitable<std::expected<bool, DispatcherError>> load_into_free_slot(DispatcherState& state, const UserId& user,
                                                                          Bytes template_bytes,
                                                                          std::vector<SyncEntry>& plan);
// Puts the owed slots (uploads that failed) still recorded at the front of
// the plan, with the store's template or else the record's cached copy.
// The lowest slot that neither a record nor a planned load holds.
asio::awaitable<std::expected<std::optional<SlotPosition>, DispatcherError>> next_free_slot(DispatcherState& state);
asio::awaitable<std::expected<void, DispatcherError>> plan_owed_first(DispatcherState& state,
                                                                      std::vector<SyncEntry>& plan);

}  // namespace whorlnode::dispatcher
