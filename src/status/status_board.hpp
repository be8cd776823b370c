#pragma once
// What the service knows about itself at this moment, for the `status`
// answer. One board per service, shared by pointer between the parts that
// write it (start-up, dispatcher, watcher, broker, session task) and the
// broker's message tasks that read it. Every writer and reader runs on the
// one event-loop thread, so plain fields do: no locks, no atomics. Reading it
// never waits for the reader or for a request in progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/common_types.hpp"

namespace whorlnode::status {

// How the last template sync ended: uploaded (some slots possibly failed) or
// refused before the first upload with an error text.
struct SyncResult {
  std::chrono::system_clock::time_point at;
  bool ok = true;
  std::uint64_t total = 0;
  std::vector<SlotPosition> failed;
  std::string error;  // when not ok
  std::vector<UserId> unfinished = {};  // left for the next try (a read failed, an upload did not happen)
};

// The access trail's writer: events waiting for CouchDB, the spool on disk,
// what a full spool had to drop, and the last write CouchDB accepted.
struct TrailState {
  std::uint64_t waiting = 0;
  std::uint64_t spooled_bytes = 0;
  std::uint64_t dropped = 0;
  std::optional<std::chrono::system_clock::time_point> last_write;
  // Why the spool cannot be written (events then wait in memory only).
  std::optional<std::string> spool_error;
  // Why CouchDB takes no trail documents now (it refuses the database or
  // its writes, or cannot be reached); none while writes go through.
  std::optional<std::string> error;
};

enum class Session : std::uint8_t { None, Identifying, Enrolling };
std::string_view session_name(Session session);  // "none", "identifying", "enrolling"

struct StatusBoard {
  // Fixed once start-up has settled them.
  std::string version;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::string mode;
  std::string reader_path;
  std::uint32_t reader_baud = 0;
  // The enrollment database (this reader's slots and who is in them), so a
  // console can list a door's people from CouchDB.
  std::string enrollment_db;

  // The slots recorded in enrollment storage, read from the storage's cache
  // at the moment of asking; unset when nobody wired a storage.
  std::function<std::uint64_t()> recorded_slots;

  // The dispatcher's side: the request it is working on (its command name)
  // and the template sync.
  std::optional<std::string> operation;
  bool sync_running = false;
  std::uint64_t sync_done = 0;
  std::uint64_t sync_total = 0;
  std::optional<SyncResult> last_sync;
  // New users with a template to load whom the last planning found no free
  // slot for: the reader is full. They are loaded once slots free up.
  std::uint64_t did_not_fit = 0;

  // The access trail, read from its writer at the moment of asking; unset
  // when the trail is off.
  std::function<TrailState()> trail;

  // The template watcher's feed position and its failed polls in a row.
  std::optional<std::string> watcher_last_seq;
  std::uint32_t watcher_failures = 0;

  // The broker connection.
  std::string broker_host;
  std::uint16_t broker_port = 0;
  std::string broker_client_id;
  bool broker_connected = false;

  // The session task's active session. A session that ends by itself clears
  // the mark only while it is still the newest one, so that a session
  // cancelled for the next one cannot clear its successor's mark.
  Session session = Session::None;
  std::uint64_t session_serial = 0;

  std::uint64_t begin_session(Session kind) {
    session = kind;
    return ++session_serial;
  }
  void end_session(std::uint64_t serial) {
    if (serial == session_serial) session = Session::None;
  }
  void clear_session() { session = Session::None; }

  // Sync bookkeeping, written by the dispatcher.
  void sync_started(std::uint64_t total) {
    sync_running = true;
    sync_done = 0;
    sync_total = total;
  }
  void sync_finished(SyncResult result) {
    sync_running = false;
    sync_done = 0;
    sync_total = 0;
    last_sync = std::move(result);
  }

  std::chrono::seconds uptime() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at);
  }
};

// "2026-12-15T10:00:00Z": UTC, whole seconds.
std::string utc_text(std::chrono::system_clock::time_point at);

}  // namespace whorlnode::status
