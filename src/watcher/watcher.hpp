#pragma once
// Follows the templates database's changes feed and asks the dispatcher for a
// sync from storage when documents changed. Two tasks: the poller talks to
// CouchDB, the trigger task debounces its notices and talks to the dispatcher.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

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
};

// The part of a changes reply the watcher reads.
struct ChangesResponse {
  std::size_t result_count = 0;
  std::string last_seq;
};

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
                                                            std::shared_ptr<status::StatusBoard> status = nullptr);

}  // namespace whorlnode::watcher
