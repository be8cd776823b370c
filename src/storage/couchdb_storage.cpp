#include "storage/couchdb_storage.hpp"

#include <functional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/enrollment_doc.hpp"
#include "support/encoding.hpp"
#include "support/log.hpp"

namespace whorlnode::storage {
namespace {

using couchdb::CouchDbError;
using Json = nlohmann::json;

constexpr std::string_view kTarget = kStorageLogTarget;
// Older position-dialect documents carry neither "type" nor "n"; without the
// third clause they would never be found, so never migrated, and their users
// would lose their slots.
// Revocation markers ride along in the same query; they are told apart by
// their type and never become enrollments.
// Read in pages: markers of deleted users add up over the years beside the
// records of at most 3000 slots, so no fixed limit holds them all. Only this
// reader writes its enrollment database, and nothing writes while it loads,
// so pages by offset neither skip nor repeat a document.
// A page holds twice the reader's slots, so a reader's records come in one
// answer: without an index CouchDB walks the whole database for every page,
// and on a full reader each extra page costs the start-up about 0.07 s.
constexpr std::size_t kLoadPage = 6000;
std::string load_query(std::size_t skip) {
  return fmt::format(
      R"({{"selector":{{"$or":[{{"type":"enrollment"}},{{"n":{{"$exists":true}}}},{{"position":{{"$exists":true}}}},{{"type":"revoked"}}]}},"limit":{},"skip":{}}})",
      kLoadPage, skip);
}

// A write whose outcome is unknown: the connection dropped (the document may
// have been committed; the HTTP client may even have sent it again on a
// fresh connection, and a 409 or a server error is then the answer to the
// repeat), or CouchDB holds a document under the id already.
bool ambiguous(const CouchDbError& error) {
  return error.kind == CouchDbError::Kind::Http ||
         (error.kind == CouchDbError::Kind::UnexpectedStatus && (error.status == 409 || error.status >= 500));
}

}  // namespace

void EnrollmentCache::put(Enrollment enrollment) {
  by_user[enrollment.user_id] = enrollment.position;
  auto slot = enrollment.position;
  by_slot.insert_or_assign(slot, std::move(enrollment));
}

asio::awaitable<std::expected<std::shared_ptr<CouchDbStorage>, CouchDbError>> CouchDbStorage::connect(
    std::string base_url, std::string db, std::shared_ptr<asio::thread_pool> pool) {
  auto client = couchdb::HttpClient::create(std::move(pool));
  if (!client) co_return std::unexpected(CouchDbError::http(std::move(client.error())));
  auto storage = std::make_shared<CouchDbStorage>(couchdb::Database(std::move(*client), base_url, std::move(db)));
  auto ensured = co_await storage->database_.ensure();
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  auto loaded = co_await storage->load();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return storage;
}

asio::awaitable<std::expected<void, CouchDbError>> CouchDbStorage::load() {
  // Each element is read into its dialect while the answer is parsed, so the
  // answer never exists as one JSON tree; nothing is logged or cached before
  // the whole answer parsed.
  std::vector<LoadedDoc> loaded;
  std::function<void(Json&)> collect = [&loaded](Json& element) { loaded.push_back(read_loaded_doc(element)); };
  for (std::size_t skip = 0;; skip += kLoadPage) {
    auto parsed = co_await database_.find_each(load_query(skip), collect);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (*parsed < kLoadPage) break;
  }

  // Held across the migration writes, so nobody sees a half-loaded cache.
  auto guard = co_await lock_.write();
  std::uint64_t migrated = 0;
  for (LoadedDoc& item : loaded) {
    const std::string& id = item.id;
    if (const auto* error = std::get_if<std::string>(&item.doc)) {
      WLOG_WARN(kTarget, "skipping malformed enrollment doc", {"id", id}, {"error", *error});
      continue;
    }
    if (auto* marker = std::get_if<RevocationDoc>(&item.doc)) {
      revoked_.insert(marker->id);
      continue;
    }
    if (auto* old = std::get_if<PositionDoc>(&item.doc)) {
      if (old->position >= kSlotCount) {
        WLOG_WARN(kTarget, "skipping enrollment doc with out-of-range slot", {"id", id}, {"slot", old->position});
        continue;
      }
      EnrollmentDoc rewritten = migrate(std::move(*old));
      auto written = co_await database_.put_doc(rewritten.id, serialize(rewritten));
      if (written) {
        ++migrated;
      } else {
        // Still usable in this run; the next start finds the old document again.
        WLOG_WARN(kTarget, "could not migrate position-dialect doc — will retry next boot", {"id", id},
                  {"error", written.error().message()});
      }
      item.doc = std::move(rewritten);
    }
    auto enrollment = to_enrollment(std::move(std::get<EnrollmentDoc>(item.doc)));
    if (!enrollment) {
      WLOG_WARN(kTarget, "skipping malformed enrollment doc", {"id", id}, {"error", enrollment.error().message()});
      continue;
    }
    cache_.put(std::move(*enrollment));
  }
  if (migrated != 0)
    WLOG_INFO(kTarget, "rewrote position-dialect docs to the fleet dialect (n)", {"migrated", migrated});
  WLOG_INFO(kTarget, "loaded enrollments from CouchDB", {"count", cache_.by_slot.size()}, {"migrated", migrated});
  if (!revoked_.empty()) WLOG_DEBUG(kTarget, "loaded revocation markers", {"revoked", revoked_.size()});
  co_return std::expected<void, CouchDbError>{};
}

asio::awaitable<StorageResult<std::vector<Enrollment>>> CouchDbStorage::list_all() {
  auto guard = co_await lock_.read();
  std::vector<Enrollment> out;
  out.reserve(cache_.by_slot.size());
  for (const auto& [slot, enrollment] : cache_.by_slot) out.push_back(enrollment);
  co_return out;
}

asio::awaitable<StorageResult<std::optional<Enrollment>>> CouchDbStorage::get_by_position(SlotPosition slot) {
  auto guard = co_await lock_.read();
  auto it = cache_.by_slot.find(slot);
  if (it == cache_.by_slot.end()) co_return std::optional<Enrollment>();
  co_return std::optional<Enrollment>(it->second);
}

asio::awaitable<StorageResult<std::optional<Enrollment>>> CouchDbStorage::get_by_user(UserId user) {
  auto guard = co_await lock_.read();
  auto slot = cache_.by_user.find(user);
  if (slot == cache_.by_user.end()) co_return std::optional<Enrollment>();
  auto it = cache_.by_slot.find(slot->second);
  if (it == cache_.by_slot.end()) co_return std::optional<Enrollment>();
  co_return std::optional<Enrollment>(it->second);
}

asio::awaitable<StorageResult<void>> CouchDbStorage::insert(Enrollment enrollment) {
  {
    auto guard = co_await lock_.read();
    if (cache_.by_slot.contains(enrollment.position))
      co_return std::unexpected(StorageError::slot_occupied(enrollment.position));
    if (cache_.by_user.contains(enrollment.user_id))
      co_return std::unexpected(StorageError::user_already_enrolled(enrollment.user_id));
  }
  EnrollmentDoc doc;
  doc.id = enrollment.user_id;
  doc.rut = enrollment.user_id;
  doc.n = enrollment.position;
  if (enrollment.template_bytes) doc.template_b64 = support::base64_encode(*enrollment.template_bytes);
  // No revision: CouchDB answers 409 when a document for this user exists.
  // When the answer leaves the outcome open, CouchDB is asked what it holds:
  // this very write (committed before the connection dropped) is adopted, a
  // revocation marker of this reader is replaced, anything else is refused.
  auto written = co_await database_.put_doc(doc.id, serialize(doc));
  for (int round = 0; !written && ambiguous(written.error()) && round < 2; ++round) {
    auto held = co_await read_back(doc.id);
    if (!held) break;
    if (held->kind == Held::Kind::Enrollment && held->n == doc.n) {
      WLOG_INFO(kTarget, "enrollment write was committed after all", {"user_id", doc.id}, {"position", doc.n});
      written = {};
      break;
    }
    if (held->kind != Held::Kind::Revocation || held->rev == doc.rev) break;
    doc.rev = held->rev;
    written = co_await database_.put_doc(doc.id, serialize(doc));
  }
  if (!written) co_return std::unexpected(StorageError::backend(written.error().message()));

  auto guard = co_await lock_.write();
  revoked_.erase(enrollment.user_id);
  cache_.put(std::move(enrollment));
  WLOG_DEBUG(kTarget, "enrollment inserted", {"count", cache_.by_slot.size()});
  co_return StorageResult<void>{};
}

asio::awaitable<StorageResult<void>> CouchDbStorage::delete_by_position(SlotPosition slot) {
  UserId user;
  {
    auto guard = co_await lock_.read();
    auto it = cache_.by_slot.find(slot);
    if (it == cache_.by_slot.end()) co_return StorageResult<void>{};
    user = it->second.user_id;
  }
  auto deleted = co_await database_.delete_doc(user);
  if (!deleted) co_return std::unexpected(StorageError::backend(deleted.error().message()));

  auto guard = co_await lock_.write();
  auto it = cache_.by_slot.find(slot);
  if (it != cache_.by_slot.end()) {
    cache_.by_user.erase(it->second.user_id);
    cache_.by_slot.erase(it);
  }
  co_return StorageResult<void>{};
}

asio::awaitable<StorageResult<void>> CouchDbStorage::delete_by_user(UserId user) {
  {
    auto guard = co_await lock_.read();
    if (!cache_.by_user.contains(user)) co_return StorageResult<void>{};
  }
  auto deleted = co_await database_.delete_doc(user);
  if (!deleted) co_return std::unexpected(StorageError::backend(deleted.error().message()));

  auto guard = co_await lock_.write();
  auto it = cache_.by_user.find(user);
  if (it != cache_.by_user.end()) {
    cache_.by_slot.erase(it->second);
    cache_.by_user.erase(it);
  }
  co_return StorageResult<void>{};
}

// Reads a little harder than other requests: a read-back that fails leaves
// the outcome of a write unknown, and guessing wrong either loses a
// committed write or keeps one that never happened.
constexpr int kReadBackAttempts = 3;

asio::awaitable<std::expected<CouchDbStorage::Held, CouchDbError>> CouchDbStorage::read_back(const UserId& user) {
  auto text = co_await database_.get_doc_text(user);
  for (int attempt = 1; !text && attempt < kReadBackAttempts; ++attempt) text = co_await database_.get_doc_text(user);
  if (!text) co_return std::unexpected(std::move(text.error()));
  Held held;
  if (!*text) co_return held;
  Json parsed = Json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    held.kind = Held::Kind::Other;
    co_return held;
  }
  LoadedDoc doc = read_loaded_doc(parsed);
  if (auto* fleet = std::get_if<EnrollmentDoc>(&doc.doc)) {
    held = Held{Held::Kind::Enrollment, fleet->rev, fleet->n, fleet->reenrolling};
  } else if (auto* marker = std::get_if<RevocationDoc>(&doc.doc)) {
    held = Held{Held::Kind::Revocation, marker->rev, 0, false};
  } else {
    held.kind = Held::Kind::Other;
    auto rev = parsed.find("_rev");
    if (rev != parsed.end() && rev->is_string()) held.rev = rev->get<std::string>();
  }
  co_return held;
}

asio::awaitable<StorageResult<void>> CouchDbStorage::revoke_by_position(SlotPosition slot) {
  UserId user;
  {
    auto guard = co_await lock_.read();
    auto it = cache_.by_slot.find(slot);
    if (it == cache_.by_slot.end()) co_return StorageResult<void>{};
    user = it->second.user_id;
  }
  // The record becomes the marker in one write: there is no moment at which
  // the user is neither enrolled nor revoked here.
  auto current = co_await read_back(user);
  if (!current) co_return std::unexpected(StorageError::backend(current.error().message()));
  RevocationDoc marker{user, current->rev};
  if (current->kind != Held::Kind::Revocation) {
    auto written = co_await database_.put_doc(user, serialize(marker));
    if (!written && ambiguous(written.error())) {
      auto held = co_await read_back(user);
      if (held && held->kind == Held::Kind::Revocation) written = {};
    }
    if (!written) co_return std::unexpected(StorageError::backend(written.error().message()));
  }

  auto guard = co_await lock_.write();
  auto it = cache_.by_slot.find(slot);
  if (it != cache_.by_slot.end()) {
    cache_.by_user.erase(it->second.user_id);
    cache_.by_slot.erase(it);
  }
  revoked_.insert(user);
  WLOG_DEBUG(kTarget, "enrollment revoked", {"user_id", user}, {"position", slot});
  co_return StorageResult<void>{};
}

asio::awaitable<StorageResult<void>> CouchDbStorage::mark_reenrolling(UserId user, bool on) {
  Enrollment record;
  {
    auto guard = co_await lock_.read();
    auto at = cache_.by_user.find(user);
    if (at == cache_.by_user.end()) co_return StorageResult<void>{};
    record = cache_.by_slot.at(at->second);
  }
  if (record.reenrolling == on) co_return StorageResult<void>{};
  auto current = co_await read_back(user);
  if (!current) co_return std::unexpected(StorageError::backend(current.error().message()));
  if (current->kind != Held::Kind::Enrollment || current->n != record.position)
    co_return std::unexpected(StorageError::backend("the enrollment document of " + user + " changed meanwhile"));
  EnrollmentDoc doc;
  doc.id = user;
  doc.rev = current->rev;
  doc.rut = user;
  doc.n = record.position;
  if (record.template_bytes) doc.template_b64 = support::base64_encode(*record.template_bytes);
  doc.reenrolling = on;
  if (current->reenrolling != on) {
    auto written = co_await database_.put_doc(doc.id, serialize(doc));
    if (!written && ambiguous(written.error())) {
      auto held = co_await read_back(user);
      if (held && held->kind == Held::Kind::Enrollment && held->n == doc.n && held->reenrolling == on) written = {};
    }
    if (!written) co_return std::unexpected(StorageError::backend(written.error().message()));
  }

  auto guard = co_await lock_.write();
  auto at = cache_.by_user.find(user);
  if (at != cache_.by_user.end() && at->second == record.position) cache_.by_slot.at(record.position).reenrolling = on;
  co_return StorageResult<void>{};
}

asio::awaitable<StorageResult<bool>> CouchDbStorage::is_revoked(UserId user) {
  auto guard = co_await lock_.read();
  co_return revoked_.contains(user);
}

asio::awaitable<StorageResult<void>> CouchDbStorage::clear_revocations() {
  std::vector<UserId> users;
  {
    auto guard = co_await lock_.read();
    users.assign(revoked_.begin(), revoked_.end());
  }
  for (const auto& user : users) {
    auto deleted = co_await database_.delete_doc(user);
    if (!deleted) co_return std::unexpected(StorageError::backend(deleted.error().message()));
    auto guard = co_await lock_.write();
    revoked_.erase(user);
  }
  co_return StorageResult<void>{};
}

asio::awaitable<StorageResult<void>> CouchDbStorage::cache_template(UserId user, Bytes bytes) {
  EnrollmentDoc doc;
  {
    auto guard = co_await lock_.read();
    auto slot = cache_.by_user.find(user);
    if (slot == cache_.by_user.end()) co_return StorageResult<void>{};
    auto it = cache_.by_slot.find(slot->second);
    if (it == cache_.by_slot.end() || it->second.template_bytes == bytes) co_return StorageResult<void>{};
    doc.n = it->second.position;
  }
  doc.id = user;
  doc.rut = user;
  doc.template_b64 = support::base64_encode(bytes);
  // The record is rewritten over the revision CouchDB holds, and only while
  // it is still this slot's record.
  auto held = co_await read_back(user);
  if (!held) co_return std::unexpected(StorageError::backend(held.error().message()));
  if (held->kind != Held::Kind::Enrollment || held->n != doc.n)
    co_return std::unexpected(StorageError::backend(fmt::format("the record of {} changed meanwhile", user)));
  doc.rev = held->rev;
  auto written = co_await database_.put_doc(doc.id, serialize(doc));
  if (!written) co_return std::unexpected(StorageError::backend(written.error().message()));

  auto guard = co_await lock_.write();
  auto slot = cache_.by_user.find(user);
  if (slot != cache_.by_user.end()) {
    auto it = cache_.by_slot.find(slot->second);
    if (it != cache_.by_slot.end() && it->second.position == doc.n) it->second.template_bytes = std::move(bytes);
  }
  co_return StorageResult<void>{};
}

asio::awaitable<StorageResult<std::optional<SlotPosition>>> CouchDbStorage::find_free_slot() {
  auto guard = co_await lock_.read();
  std::uint32_t candidate = 0;
  for (const auto& [slot, enrollment] : cache_.by_slot) {
    if (slot != candidate) break;
    ++candidate;
  }
  if (candidate >= kSlotCount) co_return std::optional<SlotPosition>();
  co_return std::optional<SlotPosition>(static_cast<SlotPosition>(candidate));
}

asio::awaitable<StorageResult<std::optional<SlotPosition>>> CouchDbStorage::find_free_slot_except(
    std::set<SlotPosition> taken) {
  auto guard = co_await lock_.read();
  for (std::uint32_t candidate = 0; candidate < kSlotCount; ++candidate) {
    const auto slot = static_cast<SlotPosition>(candidate);
    if (!cache_.by_slot.contains(slot) && !taken.contains(slot)) co_return std::optional<SlotPosition>(slot);
  }
  co_return std::optional<SlotPosition>();
}

asio::awaitable<StorageResult<std::uint64_t>> CouchDbStorage::count() {
  auto guard = co_await lock_.read();
  co_return static_cast<std::uint64_t>(cache_.by_slot.size());
}

std::string CouchDbStorage::debug_string() const {
  return fmt::format("CouchDbStorage {{ {}, cache: EnrollmentCache {{ by_slot: {} entries, by_user: {} entries }} }}",
                     database_.debug_fields(), cache_.by_slot.size(), cache_.by_user.size());
}

}  // namespace whorlnode::storage
