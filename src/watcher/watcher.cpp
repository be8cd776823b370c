#include "watcher/watcher.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "couchdb/database.hpp"
#include "couchdb/http_client.hpp"
#include "couchdb/read_answer.hpp"
#include "support/bounded_queue.hpp"
#include "support/broadcast.hpp"
#include "support/encoding.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace whorlnode::watcher {

namespace {

constexpr std::size_t kNoticeCapacity = 8;

// A change notice carries no data: it only says "something changed".
struct Notice {};
using NoticeSender = support::QueueSender<Notice>;
using NoticeReceiver = support::QueueReceiver<Notice>;

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether a dispatcher event says the running sync's uploads are over.
bool ends_a_sync(const dispatcher::DispatcherEvent& event) {
  const auto* progress = std::get_if<dispatcher::event::SyncProgress>(&event);
  return progress != nullptr && progress->done == progress->total;
}

// Ends with the running sync's last upload, or when the event stream closes.
asio::awaitable<std::monostate> sync_end(dispatcher::EventReceiver& events) {
  for (;;) {
    auto item = co_await events.receive();
    if (std::holds_alternative<support::Closed>(item)) co_return std::monostate{};
    const auto* event = std::get_if<dispatcher::DispatcherEvent>(&item);
    if (event != nullptr && ends_a_sync(*event)) co_return std::monostate{};
  }
}

// Returns at the running sync's end or once `limit` has passed.
asio::awaitable<void> wait_for_sync_end(dispatcher::EventReceiver& events, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (sync_end(events) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
}

asio::awaitable<void> run_sync_trigger(NoticeReceiver notices, dispatcher::DispatcherHandle handle,
                                       WatcherTiming timing) {
  for (;;) {
    auto notice = co_await notices.receive();
    if (!notice) co_return;
    co_await pause(timing.debounce);
    // A burst of changes leads to one sync.
    while (notices.try_receive()) {
    }
    std::chrono::milliseconds retry_limit = timing.initial_backoff;
    for (;;) {
      WLOG_INFO(kWatcherTarget, "template watcher: changes detected, triggering sync");
      // Subscribed before asking, so the end of a sync that is running now
      // cannot slip by unseen.
      auto events = handle.subscribe();
      dispatcher::Request request = dispatcher::req::SyncFromStorage{};
      auto answer = co_await handle.request(std::move(request));
      if (answer) {
        WLOG_INFO(kWatcherTarget, "template watcher: sync complete", {"resp", dispatcher::debug_string(*answer)});
        break;
      }
      if (answer.error().kind != dispatcher::DispatcherError::Kind::AlreadySyncing) {
        WLOG_WARN(kWatcherTarget, "template watcher: sync failed", {"error", answer.error().message()});
        break;
      }
      // Another sync is uploading and will not see this change: keep it
      // pending and ask again once that sync has ended. Notices meanwhile
      // fold into this one.
      WLOG_INFO(kWatcherTarget, "template watcher: a sync is running; change kept for after it");
      co_await wait_for_sync_end(events, retry_limit);
      retry_limit = next_backoff(retry_limit, timing);
      while (notices.try_receive()) {
      }
    }
  }
}

// What one poll of the feed came to.
enum class Poll : std::uint8_t {
  Unanswered,  // no 2xx answer: sent in vain, refused, the database gone
  Unusable,    // a 2xx answer that does not read as a changes reply
  Quiet,       // a quiet feed held open past our own time-out
  Read,        // read: `since` moved on and changes, if any, were noticed
};

Poll take_poll(const couchdb::HttpResult& sent, std::string& since, status::StatusBoard& status,
               NoticeSender& notices) {
  if (!sent) {
    WLOG_WARN(kWatcherTarget, "template watcher: _changes request error", {"error", sent.error().message()});
    return Poll::Unanswered;
  }
  const couchdb::ReadAnswer answer = couchdb::classify(*sent, couchdb::Accept::AnySuccess);
  switch (answer.kind) {
    case couchdb::ReadAnswer::Kind::MissingDatabase:  // the templates database deleted, say
    case couchdb::ReadAnswer::Kind::MissingDocument:
    case couchdb::ReadAnswer::Kind::Refused:
      WLOG_WARN(kWatcherTarget, "template watcher: _changes request failed", {"status", answer.status},
                {"body", answer.body});
      return Poll::Unanswered;
    case couchdb::ReadAnswer::Kind::Unreadable:
      if (answer.body_error->timed_out) {
        // The feed answered 2xx and then stayed quiet until our own time-out
        // cut it: a server that ignores the feed's time-out (PouchDB Server)
        // holds a quiet long poll open that way. Nothing changed, so this is
        // a quiet feed, not a fault: ask again at once from the same position.
        WLOG_DEBUG(kWatcherTarget,
                   "template watcher: quiet _changes feed held past the client time-out; polling again",
                   {"since", since});
        return Poll::Quiet;
      }
      WLOG_WARN(kWatcherTarget, "template watcher: failed to parse _changes response",
                {"error", answer.body_error->message()});
      return Poll::Unusable;
    case couchdb::ReadAnswer::Kind::Body: break;
  }
  auto parsed = parse_changes_response(answer.body);
  if (!parsed) {
    WLOG_WARN(kWatcherTarget, "template watcher: failed to parse _changes response", {"error", parsed.error()});
    return Poll::Unusable;
  }
  since = std::move(parsed->last_seq);
  status.watcher_last_seq = since;
  status.watcher_failures = 0;
  if (parsed->result_count != 0) {
    const std::size_t n = parsed->result_count;
    WLOG_DEBUG(kWatcherTarget, fmt::format("template watcher: {} change(s) detected", n), {"count", n});
    // Never wait for the trigger: a full queue already means a sync will follow.
    (void)notices.try_send(Notice{});
  }
  return Poll::Read;
}

asio::awaitable<WatcherExit> run_poller(std::string database_url, dispatcher::DispatcherHandle handle,
                                        WatcherTiming timing, std::shared_ptr<status::StatusBoard> status) {
  auto created = couchdb::HttpClient::create(couchdb::default_pool(), timing.request_timeout);
  if (!created) {
    WLOG_WARN(kWatcherTarget, "failed to build HTTP client — template watcher disabled",
              {"error", created.error().message()});
    co_return WatcherExit::ClientUnavailable;
  }
  std::shared_ptr<couchdb::HttpClient> client = std::move(*created);

  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = support::make_bounded_queue<Notice>(executor, kNoticeCapacity);
  NoticeSender notices = std::move(sender);
  auto trigger = run_sync_trigger(std::move(receiver), std::move(handle), timing);
  asio::co_spawn(executor, std::move(trigger), asio::detached);

  const std::string shown_url = support::redact_url(database_url);
  WLOG_INFO(kWatcherTarget, fmt::format("template watcher started (polling {}/_changes)", shown_url));

  std::string since = "now";
  std::chrono::milliseconds backoff = timing.initial_backoff;
  for (;;) {
    std::string url = changes_poll_url(database_url, since, timing.feed_timeout_ms);
    WLOG_DEBUG(kWatcherTarget, "polling _changes", {"url", support::redact_url(url)});
    auto sent = co_await client->request(couchdb::Method::Get, std::move(url));

    const Poll outcome = take_poll(sent, since, *status, notices);
    // Any 2xx answer shows CouchDB is back: the next failure pauses briefly.
    if (outcome != Poll::Unanswered) backoff = timing.initial_backoff;
    if (outcome == Poll::Read || outcome == Poll::Quiet) continue;
    ++status->watcher_failures;
    co_await pause(backoff);
    backoff = next_backoff(backoff, timing);
  }
}

}  // namespace

std::expected<ChangesResponse, std::string> parse_changes_response(std::string_view body) {
  auto parsed = support::parse_json_strict(body);
  if (!parsed) return std::unexpected(parsed.error().text);
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(fmt::format("expected an object, got {}", support::json_type_name(doc)));

  auto results = doc.find("results");
  if (results == doc.end()) return std::unexpected(std::string("missing field `results`"));
  if (!results->is_array())
    return std::unexpected(fmt::format("`results`: expected an array, got {}", support::json_type_name(*results)));

  auto last_seq = doc.find("last_seq");
  if (last_seq == doc.end()) return std::unexpected(std::string("missing field `last_seq`"));
  ChangesResponse response;
  response.result_count = results->size();
  if (last_seq->is_string()) {
    response.last_seq = last_seq->get<std::string>();
  } else if (last_seq->is_number_integer()) {
    response.last_seq = last_seq->dump();
  } else {
    return std::unexpected(
        fmt::format("`last_seq`: expected a string or an integer, got {}", support::json_type_name(*last_seq)));
  }
  return response;
}

std::string changes_poll_url(std::string_view database_url, std::string_view since, std::uint32_t feed_timeout_ms) {
  return fmt::format("{}/_changes?feed=longpoll&since={}&timeout={}", database_url, support::percent_encode(since),
                     feed_timeout_ms);
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, const WatcherTiming& timing) {
  return std::min(current * 2, timing.max_backoff);
}

support::TaskCompletion<WatcherExit> spawn_template_watcher(asio::any_io_executor executor, std::string base_url,
                                                            std::string database,
                                                            dispatcher::DispatcherHandle handle,
                                                            WatcherTiming timing,
                                                            std::shared_ptr<status::StatusBoard> status) {
  std::string database_url = couchdb::database_url(base_url, database);
  if (!status) status = std::make_shared<status::StatusBoard>();
  auto poller = run_poller(std::move(database_url), std::move(handle), timing, std::move(status));
  return support::spawn_task(std::move(executor), std::move(poller));
}

}  // namespace whorlnode::watcher
