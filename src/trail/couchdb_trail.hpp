#pragma once
// The access trail in CouchDB. The writer runs on a thread of its own, with
// its own event loop: record() only hands the event over (no file, no
// network, no waiting on the caller's thread). On the writer's thread each
// event is written to a spool file before it is sent, and sent in batches
// through "_bulk_docs". The spool is appended and synced once per group of
// events (whatever came in while the previous sync ran), not once per event.
// While CouchDB cannot be reached events wait in memory and in the spool,
// which survives a kill and a power cut; once CouchDB answers they are
// written in order and the spool shrinks. The spool has a bound: past it the
// oldest events are dropped, counted, and said in a WARN line at most once
// per minute.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "couchdb/database.hpp"
#include "trail/access_trail.hpp"

namespace whorlnode::trail {

inline constexpr std::string_view kTrailTarget = "whorlnode::trail::couchdb";
inline constexpr std::uint64_t kDefaultSpoolMax = 64ull * 1024 * 1024;
// Events per "_bulk_docs" request: a burst of thousands takes a handful of
// requests while one request stays well below CouchDB's body limit.
inline constexpr std::size_t kBatchSize = 1000;

struct TrailSettings {
  std::string couchdb_url;
  std::string db;
  std::string reader;
  std::filesystem::path spool_path = "./trail.spool";
  std::uint64_t spool_max = kDefaultSpoolMax;
  // The part of every id that tells this start of the writer from any other
  // (another reader under the same name, this reader before a restart with
  // its clock set back). Empty: eight random hex digits. Tests fix it to make
  // two writers' ids meet.
  std::string run_id;
};

// The service always uses these defaults; tests shorten them.
struct TrailTiming {
  std::chrono::milliseconds retry_first{500};
  std::chrono::milliseconds retry_max{30000};
  std::chrono::milliseconds drop_warn_interval{60000};
  // While CouchDB refuses the trail database or its writes, the ERROR line
  // is repeated at most this often.
  std::chrono::milliseconds error_repeat_interval{60000};
  std::chrono::milliseconds request_timeout{15000};
  // How long a small batch gathers more events before it leaves: one request
  // (and one CouchDB write) for a busy moment instead of one per event.
  std::chrono::milliseconds linger{200};
  // How long the writer gathers events after the first one before it writes
  // and syncs the spool: one wake-up, one write and one sync per group. A kill
  // or a power cut can lose at most the events of this window (and of the
  // sync that ends it).
  std::chrono::milliseconds spool_gather{20};
};

struct TrailStats {
  std::uint64_t waiting = 0;        // events not yet in CouchDB
  std::uint64_t spooled_bytes = 0;  // size of the spool file
  std::uint64_t dropped = 0;        // events a full spool had to drop, and documents CouchDB refused
  std::uint64_t requests = 0;       // "_bulk_docs" requests sent
  std::optional<std::chrono::system_clock::time_point> last_write;
  // Why the last spool write failed; none once a write succeeds again.
  std::optional<std::string> spool_error;
  // Why CouchDB takes nothing now (refused or unreachable); none once a
  // write goes through.
  std::optional<std::string> error;
  // Times the whole spool was written anew (or tried), counted for tests: a
  // disk that refuses writes must not cost a rewrite per group of events.
  std::uint64_t spool_rewrites = 0;
};

class CouchDbTrail : public AccessTrail {
 public:
  // Reads what an earlier run left in the spool (those events go first).
  // Fails only when the spool cannot be read or the HTTP client not made.
  static std::expected<std::shared_ptr<CouchDbTrail>, std::string> open(TrailSettings settings,
                                                                         TrailTiming timing = {});
  // Stops the writer and waits for its thread (a request in flight ends
  // first, bounded by the request time-out).
  ~CouchDbTrail() override;
  CouchDbTrail(const CouchDbTrail&) = delete;
  CouchDbTrail& operator=(const CouchDbTrail&) = delete;

  // Any thread. Hands the event to the writer's thread and returns at once.
  void record(AccessEvent event) override;
  // Any thread.
  TrailStats stats() const;

  // Starts the writer's thread: it makes the database and its indexes when
  // missing (retrying while CouchDB cannot be reached), then writes for ever.
  // Events recorded before wait for it.
  void start();
  // Ends the writer at its next turn, leaving the spool as it is (what a kill
  // leaves: events not yet spooled are gone). The service never stops its
  // writer; tests do. Any thread.
  void stop();
  bool running() const { return running_.load(); }

  const TrailSettings& settings() const { return settings_; }

 private:
  enum class Settled : std::uint8_t { Written, Dropped, Unreachable };
  struct Pending {
    std::uint64_t sequence;
    std::string doc;  // one spool line without its newline
  };

  CouchDbTrail(TrailSettings settings, TrailTiming timing, std::shared_ptr<couchdb::HttpClient> client);

  // Everything below runs on the writer's thread.
  std::expected<void, std::string> load_spool();
  void take_inbox();
  void spool_incoming();
  bool enforce_bound();
  void spool_failed(const std::string& error);
  void publish(std::uint64_t taken = 0);
  asio::awaitable<void> run();
  asio::awaitable<bool> prepare_database();
  asio::awaitable<bool> send_batch();
  asio::awaitable<Settled> settle_conflict(std::string doc);
  void couch_refused(std::string_view what, std::string reason);
  void couch_unreachable(std::string reason);
  void couch_accepted();
  bool spool_retry_due() const;
  void shrink_spool();
  asio::awaitable<void> pause(std::chrono::milliseconds duration);
  asio::awaitable<void> wait_for_events();

  TrailSettings settings_;
  TrailTiming timing_;
  asio::io_context io_;  // the writer's own loop; before everything it runs
  couchdb::Database db_;
  asio::steady_timer wake_;
  asio::steady_timer gather_;
  std::thread thread_;

  std::vector<Pending> incoming_;   // taken, not yet in the spool file
  std::deque<Pending> queue_;       // in the spool (or past a failed write), not yet in CouchDB; oldest first
  std::string run_id_;
  std::uint64_t next_sequence_ = 1;
  std::uint64_t queued_bytes_ = 0;  // lines (with newlines) of queue_
  std::uint64_t incoming_bytes_ = 0;
  std::uint64_t file_bytes_ = 0;
  bool rewrite_spool_ = false;      // the file holds lines that must go (dropped, or cut short)
  std::optional<std::string> spool_error_;
  std::uint64_t spool_rewrites_ = 0;
  // After a failed spool write: when to try the whole spool again, and the
  // pause after that.
  std::chrono::steady_clock::time_point spool_retry_at_{};
  std::chrono::milliseconds spool_backoff_{0};
  std::optional<std::string> couch_error_;
  bool couch_refusing_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_error_said_;
  bool prepared_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_unsaid_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drop_warning_;
  std::uint64_t requests_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_write_;
  bool outage_said_ = false;
  bool sender_idle_ = false;        // run() waits for events on wake_
  bool stopping_ = false;

  // What other threads read.
  std::atomic<bool> running_ = false;
  std::atomic<std::uint64_t> handed_over_ = 0;  // recorded, not yet taken by the writer's thread
  std::mutex inbox_mutex_;
  std::vector<AccessEvent> inbox_;  // recorded, not yet taken
  bool gathering_ = false;          // the writer has been told of the inbox's first event
  mutable std::mutex published_mutex_;
  TrailStats published_;
};

}  // namespace whorlnode::trail
