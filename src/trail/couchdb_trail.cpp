#include "trail/couchdb_trail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "support/log.hpp"
#include "support/offload.hpp"
#include "trail/access_doc.hpp"

namespace whorlnode::trail {
namespace {

namespace fs = std::filesystem;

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

// Appends and waits until the bytes are on the disk: an event in the spool
// survives a power cut.
bool append_durably(const fs::path& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write_all(fd, data) && ::fdatasync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// The whole spool at once, through a file beside it: a crash leaves either
// the old spool or the new one, never half of it.
bool replace_durably(const fs::path& path, const std::string& data) {
  fs::path temporary = path;
  temporary += ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) return false;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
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

std::expected<std::shared_ptr<CouchDbTrail>, std::string> CouchDbTrail::open(asio::any_io_executor executor,
                                                                               TrailSettings settings,
                                                                               TrailTiming timing) {
  auto client = couchdb::HttpClient::create(couchdb::default_pool(), timing.request_timeout);
  if (!client) return std::unexpected("access trail: " + client.error().message());
  std::shared_ptr<CouchDbTrail> trail(
      new CouchDbTrail(std::move(executor), std::move(settings), timing, std::move(*client)));
  auto loaded = trail->load_spool();
  if (!loaded) return std::unexpected(loaded.error());
  return trail;
}

CouchDbTrail::CouchDbTrail(asio::any_io_executor executor, TrailSettings settings, TrailTiming timing,
                           std::shared_ptr<couchdb::HttpClient> client)
    : executor_(executor),
      settings_(std::move(settings)),
      timing_(timing),
      db_(std::move(client), settings_.couchdb_url, settings_.db),
      wake_(executor, asio::steady_timer::time_point::max()) {}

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
    push(std::move(line));
  }
  file_bytes_ = fs::file_size(settings_.spool_path, ec);
  spooled_through_ = next_sequence_ - 1;
  if (unreadable > 0) {
    // A line cut short by a power cut in the middle of an append.
    WLOG_WARN(kTrailTarget, "access trail: unreadable spool lines skipped", {"lines", unreadable});
    rewrite_spool_ = true;
  }
  if (!queue_.empty()) {
    WLOG_INFO(kTrailTarget, "access trail: events from the spool wait for CouchDB", {"events", queue_.size()});
  }
  return {};
}

void CouchDbTrail::push(std::string doc) {
  queued_bytes_ += doc.size() + 1;
  queue_.push_back(Pending{next_sequence_++, std::move(doc)});
  enforce_bound();
}

void CouchDbTrail::record(AccessEvent event) {
  push(access_document(event, settings_.reader, next_sequence_));
  wake_.cancel();
}

void CouchDbTrail::enforce_bound() {
  if (queued_bytes_ <= settings_.spool_max) return;
  // Room for a sixteenth of the bound, so that the spool is rewritten once
  // per so many events, not for each.
  const std::uint64_t target = settings_.spool_max - settings_.spool_max / 16;
  std::uint64_t dropped = 0;
  while (!queue_.empty() && queued_bytes_ > target) {
    if (queue_.front().sequence <= spooled_through_) rewrite_spool_ = true;
    queued_bytes_ -= queue_.front().doc.size() + 1;
    queue_.pop_front();
    ++dropped;
  }
  dropped_ += dropped;
  dropped_unsaid_ += dropped;
}

TrailStats CouchDbTrail::stats() const {
  return TrailStats{queue_.size(), file_bytes_, dropped_, requests_, last_write_};
}

asio::awaitable<bool> CouchDbTrail::file_job(std::function<bool()> job) {
  co_return co_await support::run_on_pool<bool>(*couchdb::default_pool(), std::move(job), [] { return false; });
}

asio::awaitable<bool> CouchDbTrail::prepare_database() {
  auto made = co_await db_.ensure();
  if (!made) co_return false;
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
    if (!answer || !answer->success()) co_return false;
  }
  co_return true;
}

asio::awaitable<void> CouchDbTrail::spool_unsent() {
  if (queue_.empty() && !rewrite_spool_) co_return;
  std::string data;
  std::uint64_t through = spooled_through_;
  const bool rewrite = rewrite_spool_;
  for (const auto& p : queue_) {
    if (!rewrite && p.sequence <= spooled_through_) continue;
    data += p.doc;
    data += '\n';
    through = p.sequence;
  }
  if (!rewrite && data.empty()) co_return;
  const fs::path path = settings_.spool_path;
  const std::uint64_t size = data.size();
  std::function<bool()> job = rewrite ? std::function<bool()>([path, d = std::move(data)] { return replace_durably(path, d); })
                                      : std::function<bool()>([path, d = std::move(data)] { return append_durably(path, d); });
  const bool ok = co_await file_job(std::move(job));
  if (!ok) {
    // The event still goes to CouchDB; only its safety over a power cut is lost.
    WLOG_WARN(kTrailTarget, "access trail: cannot write the spool", {"path", path.string()});
    co_return;
  }
  spooled_through_ = std::max(spooled_through_, through);
  if (rewrite) {
    file_bytes_ = size;
    rewrite_spool_ = false;
  } else {
    file_bytes_ += size;
  }
}

asio::awaitable<bool> CouchDbTrail::send_batch() {
  const std::size_t n = std::min(queue_.size(), kBatchSize);
  std::deque<std::string_view> docs;
  for (std::size_t i = 0; i < n; ++i) docs.push_back(queue_[i].doc);
  const std::uint64_t last = queue_[n - 1].sequence;
  const std::string url = couchdb::database_url(db_.base_url(), db_.name()) + "/_bulk_docs";
  ++requests_;
  auto answer = co_await db_.send(couchdb::Method::Post, url, bulk_body(docs));
  docs.clear();
  if (!answer) {
    if (!outage_said_) {
      WLOG_WARN(kTrailTarget, "access trail: CouchDB unreachable; events wait in the spool",
                {"error", answer.error().message()}, {"waiting", queue_.size()});
      outage_said_ = true;
    }
    co_return false;
  }
  auto rows = nlohmann::json::parse(answer->body, nullptr, false);
  if (!answer->success() || !rows.is_array()) {
    if (!outage_said_) {
      WLOG_WARN(kTrailTarget, "access trail: CouchDB refused a batch; events wait in the spool",
                {"status", answer->status}, {"waiting", queue_.size()});
      outage_said_ = true;
    }
    co_return false;
  }
  for (const auto& row : rows) {
    // "conflict": written by an earlier attempt whose answer was lost.
    if (!row.is_object() || !row.contains("error") || row["error"] == "conflict") continue;
    WLOG_WARN(kTrailTarget, "access trail: CouchDB refused an event", {"id", row.value("id", std::string())},
              {"error", row["error"].dump()});
  }
  while (!queue_.empty() && queue_.front().sequence <= last) {
    queued_bytes_ -= queue_.front().doc.size() + 1;
    queue_.pop_front();
  }
  last_write_ = std::chrono::system_clock::now();
  if (outage_said_) {
    WLOG_INFO(kTrailTarget, "access trail: CouchDB reachable again", {"waiting", queue_.size()});
    outage_said_ = false;
  }
  co_return true;
}

asio::awaitable<void> CouchDbTrail::shrink_spool() {
  if (queue_.empty() && file_bytes_ > 0 && !rewrite_spool_) {
    const fs::path path = settings_.spool_path;
    std::function<bool()> job = [path] { return replace_durably(path, {}); };
    if (co_await file_job(std::move(job))) file_bytes_ = 0;
    co_return;
  }
  // Lines already in CouchDB are sent again after a restart (and found there);
  // rewriting now and then keeps the file near what still waits.
  if (file_bytes_ > 2 * queued_bytes_ + (1u << 20) || file_bytes_ > settings_.spool_max) rewrite_spool_ = true;
}

// A back-off that still spools each event as it comes: a power cut during an
// outage must not take what happened before it.
asio::awaitable<void> CouchDbTrail::pause(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    wake_.expires_at(deadline);
    co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_await spool_unsent();
  }
}

asio::awaitable<void> CouchDbTrail::wait_for_events() {
  if (!queue_.empty() || rewrite_spool_ || stopping_) co_return;
  wake_.expires_at(asio::steady_timer::time_point::max());
  co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> CouchDbTrail::run() {
  auto keep = shared_from_this();
  running_ = true;
  auto backoff = timing_.retry_first;
  bool prepared = false;
  while (!stopping_) {
    if (prepared) co_await wait_for_events();
    if (stopping_) break;
    co_await spool_unsent();
    if (!prepared) {
      prepared = co_await prepare_database();
      if (prepared) WLOG_INFO(kTrailTarget, "access trail ready", {"db", settings_.db}, {"reader", settings_.reader});
    }
    if (prepared && !queue_.empty() && queue_.size() < kBatchSize) co_await pause(timing_.linger);
    bool ok = prepared;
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
      co_await shrink_spool();
      continue;
    }
    co_await pause(backoff);
    backoff = std::min(backoff * 2, timing_.retry_max);
  }
  running_ = false;
}

void CouchDbTrail::stop() {
  stopping_ = true;
  wake_.cancel();
}

void CouchDbTrail::start() { asio::co_spawn(executor_, run(), asio::detached); }

}  // namespace whorlnode::trail
