#pragma once
// Follows the templates database's changes feed and asks the dispatcher for a
// sync from storage when documents changed. Two tasks: the poller talks to
// CouchDB, the trigger task debounces its notices and talks to the dispatcher.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "dispatcher/handle.hpp"
#include "status/status_board.hpp"
#include "support/task.hpp"

namespace whorlnode::watcher {

inline constexpr std::string_view kWatcherTarget = "whorlnode::template_store::watcher";

struct WatcherTiming {
  std::chrono::milliseconds request_timeout{35000};  // above the feed's own time-out
  std::uint32_t feed_timeout_ms = 30000;
  std::chrono::milliseconds initial_backoff{2000};
  std::chrono::milliseconds max_backoff{60000};
  std::chrono::milliseconds debounce{3000};
  // A sync that failed or left work undone is asked for again after these
  // pauses (doubling): short, since CouchDB is usually back within seconds
  // and a person the site disabled must not wait a minute at a door.
  std::chrono::milliseconds sync_retry_first{1000};
  std::chrono::milliseconds sync_retry_max{4000};
};

// The part of a changes reply the watcher reads.
struct ChangesResponse {
  std::size_t result_count = 0;
  std::string last_seq;
  std::vector<std::string> ids;  // the changed documents' ids (design documents left out)
};

// Where the feeds start and what else the watcher follows.
struct WatcherFeeds {
  // The templates feed's position to start from (the reader's checkpoint, or
  // the database's update sequence read before the start-up planning). None:
  // the watcher reads the update sequence itself before its first poll.
  std::optional<std::string> templates_since;
  // Keeps the templates feed's position (at most once per `save_interval`).
  std::function<asio::awaitable<bool>(std::string)> save_templates_since;
  std::chrono::milliseconds save_interval{5000};
  // The users (or credentials) database, followed too so that a user
  // disabled there leaves the reader, and re-enabled comes back. Its
  // position is kept like the templates feed's: a change made while this
  // reader was off is read from the feed at the next start even when the
  // start-up reconcile cannot run.
  std::optional<std::string> users_db;
  std::optional<std::string> users_since;
  std::function<asio::awaitable<bool>(std::string)> save_users_since;
  // A full sync from storage on this period, as a safety net (0: never).
  std::chrono::milliseconds full_sync_interval{0};
  // More changed users than this in one sync make it a full sync.
  std::size_t targeted_limit = 1000;
};

// A database's current update sequence ("update_seq": a string on CouchDB, a
// number on PouchDB Server), as a feed position.
asio::awaitable<std::expected<std::string, std::string>> current_update_seq(std::string base_url, std::string db);

// "results" must be an array; "last_seq" a string (CouchDB) or a number
// (PouchDB Server), the number kept in its decimal form.
std::expected<ChangesResponse, std::string> parse_changes_response(std::string_view body);

// The long-poll URL; `since` is percent-encoded, since CouchDB sequences may
// carry characters that are not safe in a query.
std::string changes_poll_url(std::string_view database_url, std::string_view since, std::uint32_t feed_timeout_ms);

// The next pause after a failed poll: doubled, capped.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, const WatcherTiming& timing);

// How the poller ended: it only ends when its HTTP client cannot be built.
enum class WatcherExit : std::uint8_t { ClientUnavailable };

// Starts the poller (which starts the trigger task) and returns at once. The
// feed position last seen and the failed polls in a row go on `status` (the
// watcher keeps its own board when given none).
support::TaskCompletion<WatcherExit> spawn_template_watcher(asio::any_io_executor executor, std::string base_url,
                                                            std::string database,
                                                            dispatcher::DispatcherHandle handle,
                                                            WatcherTiming timing = {},
                                                            std::shared_ptr<status::StatusBoard> status = nullptr,
                                                            WatcherFeeds feeds = {});

}  // namespace whorlnode::watcher
