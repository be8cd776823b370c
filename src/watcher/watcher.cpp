#include "watcher/watcher.hpp"

#include <algorithm>
#include <optional>
#include <set>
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

// What the feeds have reported and no sync has covered yet; shared by the
// pollers and the trigger task, all on the one event-loop thread.
// The feeds' positions are kept only once the changes they cover are
// applied: `added` counts what the feeds reported, `settled` how much of it
// syncs have applied in full. A position read when `added` was N may be kept
// once `settled` reaches N.
struct Pending {
  std::set<std::string> users;
  bool full = false;
  bool owed = false;  // uploads a sync could not make, tried again on their own
  std::size_t limit = 1000;
  std::uint64_t added = 0;
  std::uint64_t settled = 0;
  // Called whenever `settled` moves: the feeds keep their positions then.
  std::vector<std::function<void()>> settled_hooks;

  void settle(std::uint64_t covered) {
    if (covered <= settled) return;
    settled = covered;
    for (const auto& hook : settled_hooks) hook();
  }

  void add(std::vector<std::string> ids) {
    ++added;
    if (full) return;
    for (auto& id : ids) users.insert(std::move(id));
    if (users.size() > limit) {
      full = true;
      users.clear();
    }
  }
  void want_full() {
    ++added;
    full = true;
    users.clear();
  }
  bool empty() const { return !full && !owed && users.empty(); }
};

// A sync request for what is pending; the pending set is emptied.
dispatcher::req::SyncFromStorage take_request(Pending& pending) {
  dispatcher::req::SyncFromStorage request;
  if (!pending.full) request.users = std::vector<UserId>(pending.users.begin(), pending.users.end());
  pending.users.clear();
  pending.full = false;
  pending.owed = false;
  return request;
}

// Puts back what a failed sync was asked to cover, so the next try covers it.
void give_back(Pending& pending, const dispatcher::req::SyncFromStorage& request) {
  if (!request.users) {
    pending.full = true;
    pending.users.clear();
    return;
  }
  if (pending.full) return;
  for (const auto& user : *request.users) pending.users.insert(user);
  if (pending.users.size() > pending.limit) {
    pending.full = true;
    pending.users.clear();
  }
}

// What a sync that answered left undone: the users it names, and the uploads
// that failed (owed slots, which a sync of no users plans).
void give_back_unfinished(Pending& pending, const dispatcher::reply::SyncComplete& done) {
  if (!done.failed.empty()) pending.owed = true;
  if (pending.full) return;
  for (const auto& user : done.unfinished) pending.users.insert(user);
  if (pending.users.size() > pending.limit) {
    pending.full = true;
    pending.users.clear();
  }
}

asio::awaitable<void> run_sync_trigger(NoticeReceiver notices, dispatcher::DispatcherHandle handle,
                                       WatcherTiming timing, std::shared_ptr<Pending> pending) {
  for (;;) {
    auto notice = co_await notices.receive();
    if (!notice) co_return;
    co_await pause(timing.debounce);
    // A burst of changes leads to one sync.
    while (notices.try_receive()) {
    }
    std::chrono::milliseconds retry_limit = timing.initial_backoff;
    std::chrono::milliseconds failure_pause = timing.sync_retry_first;
    auto next_failure_pause = [&timing](std::chrono::milliseconds current) {
      return std::min(current * 2, timing.sync_retry_max);
    };
    while (!pending->empty()) {
      WLOG_INFO(kWatcherTarget, "template watcher: changes detected, triggering sync");
      // Subscribed before asking, so the end of a sync that is running now
      // cannot slip by unseen.
      auto events = handle.subscribe();
      const std::uint64_t covers = pending->added;
      auto sync = take_request(*pending);
      dispatcher::Request request = sync;
      auto asking = handle.request(std::move(request));
      auto answer = co_await std::move(asking);
      if (answer) {
        const auto* done = std::get_if<dispatcher::reply::SyncComplete>(&*answer);
        if (done == nullptr || done->complete()) {
          WLOG_INFO(kWatcherTarget, "template watcher: sync complete", {"resp", dispatcher::debug_string(*answer)});
          pending->settle(covers);
          failure_pause = timing.sync_retry_first;
          continue;  // changes reported meanwhile are covered next
        }
        // Applied in part: what is left stays pending (and the feeds'
        // positions stay where they were) until a try covers it.
        give_back_unfinished(*pending, *done);
        WLOG_WARN(kWatcherTarget, "template watcher: sync left work undone; trying again",
                  {"resp", dispatcher::debug_string(*answer)}, {"pause_ms", failure_pause.count()});
        co_await pause(failure_pause);
        failure_pause = next_failure_pause(failure_pause);
        while (notices.try_receive()) {
        }
        continue;
      }
      give_back(*pending, sync);
      if (answer.error().kind != dispatcher::DispatcherError::Kind::AlreadySyncing) {
        // The change is not dropped: it stays pending and is asked for again
        // after the watcher's back-off, until a sync covers it.
        WLOG_WARN(kWatcherTarget, "template watcher: sync failed", {"error", answer.error().message()});
        co_await pause(failure_pause);
        failure_pause = next_failure_pause(failure_pause);
        while (notices.try_receive()) {
        }
        continue;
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

// Asks for a full sync from storage on a fixed period: the safety net under
// the change-driven syncs.
asio::awaitable<void> run_full_sync_timer(NoticeSender notices, std::shared_ptr<Pending> pending,
                                          std::chrono::milliseconds period) {
  for (;;) {
    co_await pause(period);
    WLOG_INFO(kWatcherTarget, "template watcher: periodic full sync due");
    pending->want_full();
    (void)notices.try_send(Notice{});
  }
}

// What one poll of the feed came to.
enum class Poll : std::uint8_t {
  Unanswered,  // no 2xx answer: sent in vain, refused, the database gone
  Unusable,    // a 2xx answer that does not read as a changes reply
  Quiet,       // a quiet feed held open past our own time-out
  Read,        // read: `since` moved on and changes, if any, were noticed
};

// `status` is the board for the templates feed, none for the others.
Poll take_poll(const couchdb::HttpResult& sent, std::string& since, status::StatusBoard* status, Pending& pending,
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
  if (status) {
    status->watcher_last_seq = since;
    status->watcher_failures = 0;
  }
  if (parsed->result_count != 0) {
    const std::size_t n = parsed->result_count;
    WLOG_DEBUG(kWatcherTarget, fmt::format("template watcher: {} change(s) detected", n), {"count", n});
    if (!parsed->ids.empty()) {
      pending.add(std::move(parsed->ids));
      // Never wait for the trigger: a full queue already means a sync will follow.
      (void)notices.try_send(Notice{});
    }
  }
  return Poll::Read;
}

// The feed position a poller starts from when none was given: the database's
// update sequence, read with the poller's back-off until it is known. Never
// "now": a change between two reads of "now" would be lost.
asio::awaitable<std::string> first_position(const std::string& base_url, const std::string& db,
                                            const WatcherTiming& timing) {
  std::chrono::milliseconds backoff = timing.initial_backoff;
  for (;;) {
    // Named first: g++ 12 destroys twice a temporary made inside co_await.
    auto reading = current_update_seq(base_url, db);
    auto seq = co_await std::move(reading);
    if (seq) co_return *seq;
    WLOG_WARN(kWatcherTarget, "template watcher: could not read the feed's starting position",
              {"db", db}, {"error", seq.error()});
    co_await pause(backoff);
    backoff = next_backoff(backoff, timing);
  }
}

// Keeps a feed's position once every change up to it has been applied, at
// most once per interval; one that is not kept yet is kept after a later
// poll or sync. A restart before then reads those changes again.
class PositionKeeper : public std::enable_shared_from_this<PositionKeeper> {
 public:
  using Save = std::function<asio::awaitable<bool>(std::string)>;
  PositionKeeper(std::shared_ptr<Pending> pending, Save save, std::chrono::milliseconds interval, std::string start)
      : pending_(std::move(pending)), save_(std::move(save)), interval_(interval), since_(start),
        saved_(std::move(start)), needs_(pending_->added),
        last_save_(std::chrono::steady_clock::now() - interval) {}

  // A poll read the feed up to `since`, with what the feeds had reported by then.
  void read(const std::string& since) {
    since_ = since;
    needs_ = pending_->added;
  }

  void maybe_keep() {
    if (!save_ || saving_ || since_ == saved_ || pending_->settled < needs_) return;
    if (std::chrono::steady_clock::now() - last_save_ < interval_) return;
    saving_ = true;
    last_save_ = std::chrono::steady_clock::now();
    asio::co_spawn(executor_of_save_, keep(shared_from_this(), since_), asio::detached);
  }

  void set_executor(asio::any_io_executor executor) { executor_of_save_ = std::move(executor); }

 private:
  static asio::awaitable<void> keep(std::shared_ptr<PositionKeeper> self, std::string since) {
    auto saving = self->save_(since);
    const bool kept = co_await std::move(saving);
    if (kept) self->saved_ = std::move(since);
    self->saving_ = false;
  }

  std::shared_ptr<Pending> pending_;
  Save save_;
  std::chrono::milliseconds interval_;
  std::string since_;
  std::string saved_;
  std::uint64_t needs_ = 0;
  std::chrono::steady_clock::time_point last_save_;
  bool saving_ = false;
  asio::any_io_executor executor_of_save_;
};

struct FeedPoll {
  std::string base_url;
  std::string db;
  std::optional<std::string> since;
  std::function<asio::awaitable<bool>(std::string)> save;
  std::chrono::milliseconds save_interval{5000};
  bool primary = false;  // the templates feed: its state goes on the status board
};

asio::awaitable<void> run_feed(std::shared_ptr<couchdb::HttpClient> client, FeedPoll feed, NoticeSender notices,
                               std::shared_ptr<Pending> pending, WatcherTiming timing,
                               std::shared_ptr<status::StatusBoard> status) {
  const std::string database_url = couchdb::database_url(feed.base_url, feed.db);
  // (No co_await inside a conditional expression: g++ 12 mishandles its temporaries.)
  std::string since;
  if (feed.since) {
    since = *feed.since;
  } else {
    auto reading = first_position(feed.base_url, feed.db, timing);
    since = co_await std::move(reading);
  }
  auto keeper = std::make_shared<PositionKeeper>(pending, std::move(feed.save), feed.save_interval, since);
  keeper->set_executor(co_await asio::this_coro::executor);
  // A sync that settles the changes up to the position read keeps it at
  // once, rather than at the end of the next long poll.
  pending->settled_hooks.push_back([weak = std::weak_ptr<PositionKeeper>(keeper)] {
    if (auto k = weak.lock()) k->maybe_keep();
  });
  std::chrono::milliseconds backoff = timing.initial_backoff;
  for (;;) {
    std::string url = changes_poll_url(database_url, since, timing.feed_timeout_ms);
    WLOG_DEBUG(kWatcherTarget, "polling _changes", {"url", support::redact_url(url)});
    auto sent = co_await client->request(couchdb::Method::Get, std::move(url));

    const Poll outcome = take_poll(sent, since, feed.primary ? status.get() : nullptr, *pending, notices);
    if (outcome == Poll::Read) keeper->read(since);
    // Any 2xx answer shows CouchDB is back: the next failure pauses briefly.
    if (outcome != Poll::Unanswered) backoff = timing.initial_backoff;
    const bool failed = outcome == Poll::Unanswered || outcome == Poll::Unusable;
    if (!failed) {
      keeper->maybe_keep();
      continue;
    }
    if (feed.primary) ++status->watcher_failures;
    co_await pause(backoff);
    backoff = next_backoff(backoff, timing);
  }
}

asio::awaitable<WatcherExit> run_poller(std::string base_url, std::string database,
                                        dispatcher::DispatcherHandle handle, WatcherTiming timing,
                                        std::shared_ptr<status::StatusBoard> status, WatcherFeeds feeds) {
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
  auto pending = std::make_shared<Pending>();
  pending->limit = feeds.targeted_limit;
  auto trigger = run_sync_trigger(std::move(receiver), std::move(handle), timing, pending);
  asio::co_spawn(executor, std::move(trigger), asio::detached);
  if (feeds.full_sync_interval.count() > 0)
  {
    auto timer = run_full_sync_timer(notices, pending, feeds.full_sync_interval);
    asio::co_spawn(executor, std::move(timer), asio::detached);
  }

  const std::string shown_url = support::redact_url(couchdb::database_url(base_url, database));
  WLOG_INFO(kWatcherTarget, fmt::format("template watcher started (polling {}/_changes)", shown_url));

  if (feeds.users_db) {
    auto users_client = couchdb::HttpClient::create(couchdb::default_pool(), timing.request_timeout);
    if (users_client) {
      FeedPoll users{base_url, *feeds.users_db, feeds.users_since, feeds.save_users_since, feeds.save_interval,
                     false};
      auto users_feed = run_feed(std::move(*users_client), std::move(users), notices, pending, timing, status);
      asio::co_spawn(executor, std::move(users_feed), asio::detached);
    }
  }
  FeedPoll templates{base_url, database, feeds.templates_since, feeds.save_templates_since, feeds.save_interval,
                     true};
  auto templates_feed = run_feed(client, std::move(templates), notices, pending, timing, status);
  co_await std::move(templates_feed);
  co_return WatcherExit::ClientUnavailable;  // never reached: the feed runs for good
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
  for (const auto& row : *results) {
    if (!row.is_object()) continue;
    auto id = row.find("id");
    if (id == row.end() || !id->is_string()) continue;
    const auto& text = id->get_ref<const std::string&>();
    // Design documents hold views, never a user's template or record.
    if (text.starts_with("_design/")) continue;
    response.ids.push_back(text);
  }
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

asio::awaitable<std::expected<std::string, std::string>> current_update_seq(std::string base_url, std::string db) {
  auto client = couchdb::HttpClient::create();
  if (!client) co_return std::unexpected(client.error().text);
  couchdb::Database database(std::move(*client), base_url, db);
  auto response = co_await database.send(couchdb::Method::Get, couchdb::database_url(database.base_url(), db));
  if (!response) co_return std::unexpected(response.error().message());
  if (response->status != 200) co_return std::unexpected(couchdb::CouchDbError::unexpected(*response).message());
  auto parsed = support::parse_json_strict(response->body_or_empty());
  if (!parsed || !parsed->is_object()) co_return std::unexpected(std::string("unreadable database information"));
  auto seq = parsed->find("update_seq");
  if (seq != parsed->end() && seq->is_string()) co_return seq->get<std::string>();
  if (seq != parsed->end() && seq->is_number_integer()) co_return seq->dump();
  co_return std::unexpected(std::string("database information without `update_seq`"));
}

support::TaskCompletion<WatcherExit> spawn_template_watcher(asio::any_io_executor executor, std::string base_url,
                                                            std::string database,
                                                            dispatcher::DispatcherHandle handle,
                                                            WatcherTiming timing,
                                                            std::shared_ptr<status::StatusBoard> status,
                                                            WatcherFeeds feeds) {
  if (!status) status = std::make_shared<status::StatusBoard>();
  auto poller = run_poller(support::trim_trailing_slashes(base_url), std::move(database), std::move(handle), timing,
                           std::move(status), std::move(feeds));
  return support::spawn_task(std::move(executor), std::move(poller));
}

}  // namespace whorlnode::watcher
