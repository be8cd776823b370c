#include "trail/couchdb_trail.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "support/log.hpp"
#include "trail/access_doc.hpp"

namespace whorlnode::trail {
namespace {

namespace fs = std::filesystem;

std::string os_error(std::string_view what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends a group of lines and waits until they are on the disk: one sync
// for the whole group.
std::expected<void, std::string> append_durably(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("cannot open", path));
  std::optional<std::string> error;
  if (!write_all(fd, data)) error = os_error("cannot append to", path);
  else if (::fdatasync(fd) != 0) error = os_error("cannot sync", path);
  if (::close(fd) != 0 && !error) error = os_error("cannot close", path);
  if (error) return std::unexpected(*error);
  return {};
}

// The whole spool at once, through a file beside it: a crash leaves either
// the old spool or the new one, never half of it.
std::expected<void, std::string> replace_durably(const fs::path& path, std::string_view data) {
  fs::path temporary = path;
  temporary += ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("cannot open", temporary));
  std::optional<std::string> error;
  if (!write_all(fd, data)) error = os_error("cannot write", temporary);
  else if (::fsync(fd) != 0) error = os_error("cannot sync", temporary);
  if (::close(fd) != 0 && !error) error = os_error("cannot close", temporary);
  if (!error && std::rename(temporary.c_str(), path.c_str()) != 0) error = os_error("cannot replace", path);
  if (error) {
    ::unlink(temporary.c_str());
    return std::unexpected(*error);
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// CouchDB's own words for a refusal: "illegal_database_name: Name: ...", or
// the status and the start of the body when it gave none.
std::string refusal_reason(int status, std::string_view body) {
  auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_object() && answer.contains("error")) {
    const auto& e = answer["error"];
    std::string text = e.is_string() ? e.get<std::string>() : e.dump();
    if (auto it = answer.find("reason"); it != answer.end())
      text += ": " + (it->is_string() ? it->get<std::string>() : it->dump());
    return text;
  }
  return fmt::format("CouchDB returned {}: {}", status, body.substr(0, 200));
}

std::string row_reason(const nlohmann::json& row) {
  const auto& e = row["error"];
  std::string text = e.is_string() ? e.get<std::string>() : e.dump();
  if (auto it = row.find("reason"); it != row.end())
    text += ": " + (it->is_string() ? it->get<std::string>() : it->dump());
  return text;
}

std::string bulk_body(const std::deque<std::string_view>& docs) {
  std::string body = R"({"docs":[)";
  bool first = true;
  for (auto doc : docs) {
    if (!first) body += ',';
    first = false;
    body += doc;
  }
  body += "]}";
  return body;
}

}  // namespace

std::expected<std::shared_ptr<CouchDbTrail>, std::string> CouchDbTrail::open(TrailSettings settings,
                                                                               TrailTiming timing) {
  auto client = couchdb::HttpClient::create(couchdb::default_pool(), timing.request_timeout);
  if (!client) return std::unexpected("access trail: " + client.error().message());
  std::shared_ptr<CouchDbTrail> trail(new CouchDbTrail(std::move(settings), timing, std::move(*client)));
  auto loaded = trail->load_spool();
  if (!loaded) return std::unexpected(loaded.error());
  return trail;
}

CouchDbTrail::CouchDbTrail(TrailSettings settings, TrailTiming timing, std::shared_ptr<couchdb::HttpClient> client)
    : settings_(std::move(settings)),
      timing_(timing),
      db_(std::move(client), settings_.couchdb_url, settings_.db),
      wake_(io_, asio::steady_timer::time_point::max()),
      gather_(io_),
      run_id_(settings_.run_id.empty() ? random_run_id() : settings_.run_id) {}

CouchDbTrail::~CouchDbTrail() {
  stop();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> CouchDbTrail::load_spool() {
  std::error_code ec;
  if (!fs::exists(settings_.spool_path, ec)) return {};
  std::ifstream in(settings_.spool_path, std::ios::binary);
  if (!in) return std::unexpected("access trail: cannot read the spool " + settings_.spool_path.string());
  std::string line;
  std::uint64_t unreadable = 0;
  while (std::getline(in, line)) {
    if (!spooled_id(line)) {
      ++unreadable;
      continue;
    }
    queued_bytes_ += line.size() + 1;
    queue_.push_back(Pending{next_sequence_++, std::move(line)});
  }
  file_bytes_ = fs::file_size(settings_.spool_path, ec);
  if (enforce_bound()) rewrite_spool_ = true;
  if (unreadable > 0) {
    // A line cut short by a power cut in the middle of an append.
    WLOG_WARN(kTrailTarget, "access trail: unreadable spool lines skipped", {"lines", unreadable});
    rewrite_spool_ = true;
  }
  if (!queue_.empty()) {
    WLOG_INFO(kTrailTarget, "access trail: events from the spool wait for CouchDB", {"events", queue_.size()});
  }
  publish();
  return {};
}

void CouchDbTrail::record(AccessEvent event) {
  // The caller's whole share of the trail: a place in the inbox, and for the
  // first event of a group a word to the writer's loop. Making the document,
  // the file and the network are the writer's.
  bool first = false;
  {
    std::lock_guard lock(inbox_mutex_);
    inbox_.push_back(std::move(event));
    handed_over_.fetch_add(1);
    first = !std::exchange(gathering_, true);
  }
  if (!first) return;
  asio::post(io_, [this] {
    // Group commit: what comes in during the window shares one write and one
    // sync, and the writer wakes once for it, not once per event.
    gather_.expires_after(timing_.spool_gather);
    gather_.async_wait([this](std::error_code) { take_inbox(); });
  });
}

void CouchDbTrail::take_inbox() {
  std::vector<AccessEvent> events;
  {
    std::lock_guard lock(inbox_mutex_);
    events.swap(inbox_);
    gathering_ = false;
  }
  if (stopping_) return;
  for (const auto& event : events) {
    const std::uint64_t sequence = next_sequence_++;
    std::string doc = access_document(event, settings_.reader, run_id_, sequence);
    incoming_bytes_ += doc.size() + 1;
    incoming_.push_back(Pending{sequence, std::move(doc)});
  }
  spool_incoming();
}

// Drops the oldest events past the bound. True when one of them was in the
// spool file already (the file must then be rewritten).
bool CouchDbTrail::enforce_bound() {
  if (queued_bytes_ <= settings_.spool_max) return false;
  // Room for a sixteenth of the bound, so that the spool is rewritten once
  // per so many events, not for each.
  const std::uint64_t target = settings_.spool_max - settings_.spool_max / 16;
  std::uint64_t dropped = 0;
  while (!queue_.empty() && queued_bytes_ > target) {
    queued_bytes_ -= queue_.front().doc.size() + 1;
    queue_.pop_front();
    ++dropped;
  }
  dropped_ += dropped;
  dropped_unsaid_ += dropped;
  return dropped > 0;
}

void CouchDbTrail::spool_incoming() {
  if (stopping_) return;
  if (incoming_.empty() && !rewrite_spool_) return;
  // While the disk refuses the spool, new events wait in memory with the
  // rest; the whole spool is tried again on its own schedule, not once per
  // group of events.
  const bool hold = spool_error_ && !spool_retry_due();
  const std::size_t taken = incoming_.size();
  // Only what is in the spool file reaches the sender: the new events join
  // the queue here and are written before this handler returns.
  const std::size_t already = queue_.size();
  for (auto& p : incoming_) queue_.push_back(std::move(p));
  queued_bytes_ += incoming_bytes_;
  incoming_.clear();
  incoming_bytes_ = 0;
  std::size_t fresh = taken;
  const std::size_t before = queue_.size();
  if (enforce_bound()) {
    const std::size_t dropped = before - queue_.size();
    if (dropped > already) fresh -= std::min(fresh, dropped - already);
    if (already > 0) rewrite_spool_ = true;
  }
  // The counts are told before the (slow) write; the file's size after it.
  publish(taken);

  const bool rewrite = rewrite_spool_;
  std::string data;
  for (std::size_t i = rewrite ? 0 : queue_.size() - fresh; i < queue_.size(); ++i) {
    data += queue_[i].doc;
    data += '\n';
  }
  if (!hold && (rewrite || !data.empty())) {
    if (rewrite) ++spool_rewrites_;
    auto written = rewrite ? replace_durably(settings_.spool_path, data) : append_durably(settings_.spool_path, data);
    if (written) {
      file_bytes_ = rewrite ? data.size() : file_bytes_ + data.size();
      rewrite_spool_ = false;
      if (spool_error_) {
        WLOG_INFO(kTrailTarget, "access trail: the spool is written again", {"path", settings_.spool_path.string()});
        spool_error_.reset();
        spool_backoff_ = std::chrono::milliseconds(0);
      }
    } else {
      spool_failed(written.error());
    }
  }
  publish();
  if (sender_idle_) wake_.cancel();
}

// The events still go to CouchDB; what is lost is their safety over a kill or
// a power cut while they wait. The next write rewrites the whole spool, so a
// line cut short by the failure does not spoil the ones after it.
void CouchDbTrail::spool_failed(const std::string& error) {
  if (!spool_error_) {
    WLOG_ERROR(kTrailTarget, "access trail: cannot write the spool; events wait in memory only until it can be",
               {"error", error}, {"waiting", queue_.size()});
  }
  spool_error_ = error;
  rewrite_spool_ = true;
  spool_backoff_ = spool_backoff_.count() == 0 ? timing_.retry_first : std::min(spool_backoff_ * 2, timing_.retry_max);
  spool_retry_at_ = std::chrono::steady_clock::now() + spool_backoff_;
  std::error_code ec;
  const auto size = fs::file_size(settings_.spool_path, ec);
  if (!ec) file_bytes_ = size;
}

// `taken`: events that moved from the hand-over to the queue (or were
// dropped) since the last publish; both counts change in one step for a reader.
void CouchDbTrail::publish(std::uint64_t taken) {
  std::lock_guard lock(published_mutex_);
  published_ = TrailStats{queue_.size(), file_bytes_, dropped_,     requests_,
                          last_write_,   spool_error_, couch_error_, spool_rewrites_};
  handed_over_.fetch_sub(taken);
}

TrailStats CouchDbTrail::stats() const {
  std::lock_guard lock(published_mutex_);
  TrailStats s = published_;
  s.waiting += handed_over_.load();
  return s;
}

bool CouchDbTrail::spool_retry_due() const { return std::chrono::steady_clock::now() >= spool_retry_at_; }

// CouchDB answers but will not take the trail: nothing is written until
// someone changes the database or its name, so this is an ERROR (once, then
// at most once per interval while it lasts) and the status answer's error.
void CouchDbTrail::couch_refused(std::string_view what, std::string reason) {
  const auto now = std::chrono::steady_clock::now();
  if (!couch_refusing_ || !last_error_said_ || now - *last_error_said_ >= timing_.error_repeat_interval) {
    WLOG_ERROR(kTrailTarget, what, {"db", settings_.db}, {"reason", reason}, {"waiting", queue_.size()});
    last_error_said_ = now;
  }
  couch_refusing_ = true;
  couch_error_ = std::move(reason);
  publish();
}

// An outage is ordinary weather: one WARN, and the status answer says why.
void CouchDbTrail::couch_unreachable(std::string reason) {
  if (!outage_said_) {
    WLOG_WARN(kTrailTarget, "access trail: CouchDB unreachable; events wait in the spool", {"error", reason},
              {"waiting", queue_.size()});
    outage_said_ = true;
  }
  couch_error_ = "CouchDB unreachable: " + reason;
  publish();
}

void CouchDbTrail::couch_accepted() {
  if (outage_said_ || couch_refusing_) {
    WLOG_INFO(kTrailTarget, "access trail: CouchDB takes the trail again", {"db", settings_.db},
              {"waiting", queue_.size()});
  }
  outage_said_ = false;
  couch_refusing_ = false;
  last_error_said_.reset();
  couch_error_.reset();
}

asio::awaitable<bool> CouchDbTrail::prepare_database() {
  auto made = co_await db_.ensure();
  if (!made) {
    if (made.error().kind == couchdb::CouchDbError::Kind::UnexpectedStatus)
      couch_refused("access trail: CouchDB refuses the trail database; nothing is written until it takes it",
                    refusal_reason(made.error().status, made.error().body));
    else
      couch_unreachable(made.error().message());
    co_return false;
  }
  // One index per way the trail is read: by reader, by user, and all readers
  // newest first. CouchDB answers "exists" for one already there.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kIndexes{{
      {"access-reader-at", R"(["reader","at"])"},
      {"access-user-at", R"(["user_id","at"])"},
      {"access-at", R"(["at"])"},
  }};
  const std::string url = couchdb::database_url(db_.base_url(), db_.name()) + "/_index";
  for (const auto& [name, fields] : kIndexes) {
    std::string body = fmt::format(R"({{"index":{{"fields":{}}},"ddoc":"{}","name":"{}","type":"json"}})", fields,
                                   name, name);
    auto answer = co_await db_.send(couchdb::Method::Post, url, std::move(body));
    if (!answer) {
      couch_unreachable(answer.error().message());
      co_return false;
    }
    if (!answer->success()) {
      couch_refused("access trail: CouchDB refuses the trail database; nothing is written until it takes it",
                    refusal_reason(answer->status, answer->body_or_empty()));
      co_return false;
    }
  }
  couch_accepted();
  publish();
  co_return true;
}

asio::awaitable<bool> CouchDbTrail::send_batch() {
  const std::size_t n = std::min(queue_.size(), kBatchSize);
  // A copy: the queue may lose its oldest to the bound while the request is
  // out, and a conflict needs the document it was about.
  std::vector<Pending> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  std::deque<std::string_view> docs;
  for (const auto& p : batch) docs.push_back(p.doc);
  const std::uint64_t last = batch.back().sequence;
  const std::string url = couchdb::database_url(db_.base_url(), db_.name()) + "/_bulk_docs";
  ++requests_;
  auto body = bulk_body(docs);
  docs.clear();
  auto answer = co_await db_.send(couchdb::Method::Post, url, std::move(body));
  if (!answer) {
    couch_unreachable(answer.error().message());
    co_return false;
  }
  auto rows = nlohmann::json::parse(answer->body, nullptr, false);
  if (!answer->success() || !rows.is_array()) {
    // A database deleted under the writer is made again on the next turn.
    if (answer->status == 404) prepared_ = false;
    couch_refused("access trail: CouchDB refuses writes to the trail database; events wait in the spool",
                  refusal_reason(answer->status, answer->body_or_empty()));
    co_return false;
  }
  std::unordered_map<std::string, std::size_t> by_id;
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (auto id = spooled_id(batch[i].doc)) by_id.emplace(*id, i);
  std::vector<std::size_t> conflicts;
  for (const auto& row : rows) {
    if (!row.is_object() || !row.contains("error")) continue;
    const std::string id = row.value("id", std::string());
    if (row["error"] == "conflict") {
      if (auto it = by_id.find(id); it != by_id.end()) conflicts.push_back(it->second);
      continue;
    }
    // A validation function or a permission said no: sending it again would
    // get the same answer, so the event is given up and counted.
    ++dropped_;
    WLOG_WARN(kTrailTarget, "access trail: CouchDB refused an event; it is dropped", {"id", id},
              {"reason", row_reason(row)});
  }
  // A conflict is either this event written by an earlier attempt whose
  // answer was lost, or another event under the same id.
  std::unordered_set<std::uint64_t> unsettled;
  for (std::size_t i : conflicts) {
    if (!unsettled.empty()) {
      unsettled.insert(batch[i].sequence);
      continue;
    }
    const auto settled = co_await settle_conflict(batch[i].doc);
    if (settled == Settled::Unreachable) unsettled.insert(batch[i].sequence);
    if (settled == Settled::Dropped) ++dropped_;
  }
  std::deque<Pending> rest;
  for (auto& p : queue_) {
    if (p.sequence > last || unsettled.contains(p.sequence)) rest.push_back(std::move(p));
    else queued_bytes_ -= p.doc.size() + 1;
  }
  queue_ = std::move(rest);
  last_write_ = std::chrono::system_clock::now();
  couch_accepted();
  publish();
  co_return unsettled.empty();
}

asio::awaitable<CouchDbTrail::Settled> CouchDbTrail::settle_conflict(std::string doc) {
  auto ours = nlohmann::json::parse(doc, nullptr, false);
  if (!ours.is_object() || !ours.contains("_id")) co_return Settled::Dropped;
  const std::string first_id = ours["_id"].get<std::string>();
  const std::string url = couchdb::database_url(db_.base_url(), db_.name()) + "/_bulk_docs";
  // Each new id derives from the last; a few are plenty (a second taken id
  // is already beyond chance).
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string id = ours["_id"].get<std::string>();
    auto found = co_await db_.send(couchdb::Method::Get, db_.doc_url(id));
    if (!found) co_return Settled::Unreachable;
    if (found->status == 200) {
      if (same_event(ours, nlohmann::json::parse(found->body, nullptr, false))) co_return Settled::Written;
    } else if (found->status != 404) {
      co_return Settled::Unreachable;
    }
    nlohmann::json content = ours;
    content.erase("_id");
    ours["_id"] = taken_id_successor(id, content.dump());
    WLOG_WARN(kTrailTarget, "access trail: an event's id is taken by another event; it is written under a new one",
              {"id", first_id}, {"new_id", ours["_id"].get<std::string>()});
    nlohmann::json one = nlohmann::json::object();
    one["docs"] = nlohmann::json::array();
    one["docs"].push_back(ours);
    std::string body = one.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto sent = co_await db_.send(couchdb::Method::Post, url, std::move(body));
    if (!sent) co_return Settled::Unreachable;
    auto rows = nlohmann::json::parse(sent->body, nullptr, false);
    if (!sent->success() || !rows.is_array() || rows.empty()) co_return Settled::Unreachable;
    const auto& row = rows[0];
    if (!row.is_object() || !row.contains("error")) co_return Settled::Written;
    if (row["error"] == "conflict") continue;
    WLOG_WARN(kTrailTarget, "access trail: CouchDB refused an event; it is dropped", {"id", ours["_id"].get<std::string>()},
              {"reason", row_reason(row)});
    co_return Settled::Dropped;
  }
  WLOG_WARN(kTrailTarget, "access trail: no free id for an event; it is dropped", {"id", first_id});
  co_return Settled::Dropped;
}

void CouchDbTrail::shrink_spool() {
  if (queue_.empty() && (file_bytes_ > 0 || rewrite_spool_)) {
    if (spool_error_ && !spool_retry_due()) return;
    ++spool_rewrites_;
    // Everything in the file is in CouchDB; events taken meanwhile are
    // appended after this.
    auto emptied = replace_durably(settings_.spool_path, {});
    if (emptied) {
      file_bytes_ = 0;
      rewrite_spool_ = false;
      if (spool_error_) {
        WLOG_INFO(kTrailTarget, "access trail: the spool is written again", {"path", settings_.spool_path.string()});
        spool_error_.reset();
      }
    } else {
      spool_failed(emptied.error());
    }
    publish();
    return;
  }
  // Lines already in CouchDB are sent again after a restart (and found there);
  // rewriting now and then keeps the file near what still waits.
  if (file_bytes_ > 2 * queued_bytes_ + (1u << 20) || file_bytes_ > settings_.spool_max) rewrite_spool_ = true;
}

asio::awaitable<void> CouchDbTrail::pause(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    wake_.expires_at(deadline);
    co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> CouchDbTrail::wait_for_events() {
  if (!queue_.empty() || stopping_ || (rewrite_spool_ && !spool_error_)) co_return;
  // A spool that could not be written is tried again now and then even when
  // nothing new comes.
  const bool retry_spool = rewrite_spool_ && spool_error_;
  wake_.expires_at(retry_spool ? asio::steady_timer::clock_type::now() +
                                     std::max(std::chrono::steady_clock::duration(std::chrono::milliseconds(1)),
                                              spool_retry_at_ - std::chrono::steady_clock::now())
                               : asio::steady_timer::time_point::max());
  sender_idle_ = true;
  co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  sender_idle_ = false;
}

asio::awaitable<void> CouchDbTrail::run() {
  auto backoff = timing_.retry_first;
  while (!stopping_) {
    if (prepared_) co_await wait_for_events();
    if (stopping_) break;
    if (rewrite_spool_) spool_incoming();
    if (!prepared_) {
      prepared_ = co_await prepare_database();
      if (prepared_) WLOG_INFO(kTrailTarget, "access trail ready", {"db", settings_.db}, {"reader", settings_.reader});
    }
    if (prepared_ && !queue_.empty() && queue_.size() < kBatchSize) co_await pause(timing_.linger);
    bool ok = prepared_;
    if (ok && !queue_.empty()) ok = co_await send_batch();
    const auto now = std::chrono::steady_clock::now();
    if (dropped_unsaid_ > 0 && (!last_drop_warning_ || now - *last_drop_warning_ >= timing_.drop_warn_interval)) {
      WLOG_WARN(kTrailTarget, "access trail: spool full; oldest events dropped", {"dropped", dropped_unsaid_},
                {"dropped_total", dropped_}, {"spool_max", settings_.spool_max});
      dropped_unsaid_ = 0;
      last_drop_warning_ = now;
    }
    if (ok) {
      backoff = timing_.retry_first;
      shrink_spool();
      continue;
    }
    co_await pause(backoff);
    backoff = std::min(backoff * 2, timing_.retry_max);
  }
  running_ = false;
}

void CouchDbTrail::start() {
  if (thread_.joinable()) return;
  running_ = true;
  asio::co_spawn(io_, run(), asio::detached);
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "access-trail");
    io_.run();
  });
}

void CouchDbTrail::stop() {
  asio::post(io_, [this] {
    stopping_ = true;
    wake_.cancel();
    gather_.cancel();
  });
}

}  // namespace whorlnode::trail
