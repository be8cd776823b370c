#pragma once
// The access trail in CouchDB. Events are taken on at once (the dispatcher
// never waits), written to a spool file before each attempt, and sent in
// batches through "_bulk_docs" by a task of their own. While CouchDB cannot
// be reached they wait in memory and in the spool, which survives a power
// cut or a kill; once CouchDB answers they are written in order and the spool
// shrinks. The spool has a bound: past it the oldest events are dropped,
// counted, and said in a WARN line at most once per minute.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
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
};

// The service always uses these defaults; tests shorten them.
struct TrailTiming {
  std::chrono::milliseconds retry_first{500};
  std::chrono::milliseconds retry_max{30000};
  std::chrono::milliseconds drop_warn_interval{60000};
  std::chrono::milliseconds request_timeout{15000};
  // How long a small batch gathers more events before it leaves: one request
  // (and one CouchDB write) for a busy moment instead of one per event.
  std::chrono::milliseconds linger{200};
};

struct TrailStats {
  std::uint64_t waiting = 0;        // events not yet in CouchDB
  std::uint64_t spooled_bytes = 0;  // size of the spool file
  std::uint64_t dropped = 0;        // events a full spool had to drop
  std::uint64_t requests = 0;       // "_bulk_docs" requests sent
  std::optional<std::chrono::system_clock::time_point> last_write;
};

class CouchDbTrail : public AccessTrail, public std::enable_shared_from_this<CouchDbTrail> {
 public:
  // Reads what an earlier run left in the spool (those events go first).
  // Fails only when the spool cannot be read or the HTTP client not made.
  static std::expected<std::shared_ptr<CouchDbTrail>, std::string> open(asio::any_io_executor executor,
                                                                         TrailSettings settings,
                                                                         TrailTiming timing = {});

  void record(AccessEvent event) override;
  TrailStats stats() const;

  // The writer task: makes the database and its indexes when missing
  // (retrying while CouchDB cannot be reached), then writes for ever.
  asio::awaitable<void> run();
  // Starts run() on the executor; nobody waits for it.
  void start();
  // Ends run() at its next turn, leaving the spool as it is (what a kill
  // leaves). The service never stops its writer; tests do.
  void stop();
  bool running() const { return running_; }

  const TrailSettings& settings() const { return settings_; }

 private:
  struct Pending {
    std::uint64_t sequence;
    std::string doc;  // one spool line without its newline
  };

  CouchDbTrail(asio::any_io_executor executor, TrailSettings settings, TrailTiming timing,
               std::shared_ptr<couchdb::HttpClient> client);

  std::expected<void, std::string> load_spool();
  void push(std::string doc);
  void enforce_bound();
  asio::awaitable<bool> prepare_database();
  asio::awaitable<void> spool_unsent();
  asio::awaitable<bool> send_batch();
  asio::awaitable<void> shrink_spool();
  asio::awaitable<void> pause(std::chrono::milliseconds duration);
  asio::awaitable<void> wait_for_events();
  asio::awaitable<bool> file_job(std::function<bool()> job);

  asio::any_io_executor executor_;
  TrailSettings settings_;
  TrailTiming timing_;
  couchdb::Database db_;
  asio::steady_timer wake_;

  std::deque<Pending> queue_;       // not yet in CouchDB, oldest first
  std::uint64_t next_sequence_ = 1;
  std::uint64_t spooled_through_ = 0;  // every event up to this sequence is in the spool file
  std::uint64_t queued_bytes_ = 0;     // lines (with newlines) of queue_
  std::uint64_t file_bytes_ = 0;
  bool rewrite_spool_ = false;         // the file holds lines that must go (dropped, or cut short)
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_unsaid_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drop_warning_;
  std::uint64_t requests_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_write_;
  bool outage_said_ = false;
  bool running_ = false;
  bool stopping_ = false;
};

}  // namespace whorlnode::trail
