#pragma once
// The dispatcher's state, owned by the core task alone; every operation gets
// it by exclusive reference while it runs.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "dispatcher/handle.hpp"
#include "dispatcher/messages.hpp"
#include "driver/transport.hpp"
#include "resolver/resolver.hpp"
#include "status/status_board.hpp"
#include "storage/enrollment_storage.hpp"
#include "support/broadcast.hpp"
#include "template_store/shared_template_store.hpp"
#include "trail/access_trail.hpp"

namespace whorlnode::dispatcher {

// The core task and every operation it runs log under this target.
inline constexpr std::string_view kCoreTarget = "whorlnode::dispatcher::core_task";

// Every duration the dispatcher waits for. The service always uses these
// defaults; tests shorten them.
struct DispatcherTiming {
  std::chrono::milliseconds finger_wait{30000};      // enrollment: each press / release wait
  std::chrono::milliseconds finger_poll{200};        // pause between IsPressFinger polls
  std::chrono::milliseconds first_touch_wait{15000}; // identify / verify, first attempt
  std::chrono::milliseconds retry_touch_wait{2000};  // identify / verify, each silent retry
  std::chrono::milliseconds capture_freshness{10000};
  // Work left behind is tried again after this pause, doubled at each
  // failure up to the last.
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_max{4000};
};

inline constexpr std::uint32_t kTransportErrorBudget = 5;

// One planned upload. A slot that anything but the sync itself writes after
// the upload was planned (an enrollment, a delete) has changed hands: the
// upload would put a stale template over the new one, or someone else's
// template under the new owner's record, so it is skipped instead.
struct LoadedTemplate {
  SlotPosition slot;
  UserId user;
  Bytes bytes;
};
struct QueuedUpload {
  SyncEntry entry;
  bool superseded = false;
};
// A slot whose record carries no cached template, so the only way to know
// whether it still holds the store's template is to read it from the reader.
// Done one at a time while the reader is idle (a full reader of such records
// would otherwise keep everyone waiting for minutes), and once: the record
// caches what it found.
struct SlotCheck {
  SlotPosition slot = 0;
  UserId user;
  Bytes stored;  // the store's template when the check was planned
};

inline constexpr std::uint8_t kDefaultSecurityLevel = 3;

struct DispatcherState {
  asio::any_io_executor executor;
  driver::SerialTransport transport;
  std::shared_ptr<storage::EnrollmentStorage> storage;
  support::BroadcastSender<DispatcherEvent> events;
  std::shared_ptr<resolver::Resolver> resolver;                      // null: badge operations unavailable
  std::shared_ptr<template_store::SharedTemplateStore> template_store; // null: no template copies
  std::shared_ptr<trail::AccessTrail> trail = nullptr;               // null: no access trail
  std::optional<ReplySender> current_reply;
  std::optional<std::chrono::steady_clock::time_point> last_capture_at;
  // The user the reader matched but the identify turned away (disabled): the
  // answer stays "unidentified", the access trail says who it was.
  std::optional<UserId> refused_match = std::nullopt;
  std::uint8_t security_level = kDefaultSecurityLevel;
  std::uint8_t silent_retry_budget = 2;
  bool reconcile_on_startup = true;
  bool check_uncached_on_startup = false;
  std::optional<ReplySender> pending_sync_reply;
  std::deque<QueuedUpload> sync_queue;
  std::vector<SlotPosition> sync_failed;
  std::uint64_t sync_total = 0;
  // Users the running sync (or the planning in hand) could not finish: a
  // read failed, or their upload did not happen. The reply names them, so
  // that whoever asked tries them again; a sync that leaves anyone behind
  // never answers as if it were complete.
  std::vector<UserId> sync_unfinished = {};
  // New users the planning gave a slot to, by slot. Their records are
  // written only once the upload into the slot has succeeded: a record
  // that claimed a slot still empty would make every later sync trust it.
  // The slots stay taken for enrollments meanwhile.
  std::map<SlotPosition, UserId> planned_loads = {};
  // A new user whose template is in its slot and whose record is still to
  // be written: it goes in while the next template goes down the line, so
  // a filling reader pays for the line and not for CouchDB too. Written
  // before anything else reads the records or the slots (a request, a
  // touch, the end of the sync); only ever set while uploads remain.
  std::optional<LoadedTemplate> unrecorded = std::nullopt;
  // Slots whose upload failed: the next sync plans them first, until one
  // succeeds or the slot changes hands.
  std::set<SlotPosition> owed_slots;
  std::deque<SlotCheck> slot_checks;
  std::uint32_t consecutive_transport_errors = 0;
  // Work nobody else will ask for again: a start-up reconcile that failed,
  // and the users (and owed slots) a sync left behind when nobody waited for
  // its answer. Tried again once the reader is idle at `retry_at`, with a
  // pause that doubles while the tries fail.
  bool retry_reconcile = false;
  bool retry_full = false;  // a full sync: the reader was reset and takes the fleet's state again
  std::set<UserId> retry_users = {};
  std::optional<std::chrono::steady_clock::time_point> retry_at = std::nullopt;
  std::chrono::milliseconds retry_pause{0};
  DispatcherTiming timing;
  // Where the operation in hand, the sync and the recorded slots are shown.
  std::shared_ptr<status::StatusBoard> status = std::make_shared<status::StatusBoard>();

  void emit(DispatcherEvent event) { events.send(std::move(event)); }
  // The caller of the request being handled has stopped waiting for it.
  bool caller_gone() const { return current_reply && current_reply->receiver_gone(); }
  // A cancellable pause on the dispatcher's executor.
  asio::awaitable<void> sleep(std::chrono::milliseconds duration);
};

}  // namespace whorlnode::dispatcher
