#pragma once
// Enrollment storage in CouchDB: one document per enrollment, mirrored in an
// in-memory cache that answers every lookup. Changes write through to CouchDB
// first and reach the cache only after CouchDB accepted them.

#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <asio/thread_pool.hpp>

#include "couchdb/couchdb_error.hpp"
#include "couchdb/database.hpp"
#include "support/async_rw_lock.hpp"
#include "storage/enrollment_storage.hpp"

namespace whorlnode::storage {

inline constexpr std::string_view kStorageLogTarget = "whorlnode::storage::couchdb";

// Invariant kept by the storage's own operations: a slot in `by_slot` has its
// user in `by_user` pointing back to it. Loading does not check documents
// against each other, so two documents with one slot leave both users pointing
// at it.
struct EnrollmentCache {
  std::map<SlotPosition, Enrollment> by_slot;
  std::map<UserId, SlotPosition> by_user;

  // User map first, then slot map; an entry under the same key is replaced.
  void put(Enrollment enrollment);
};

class CouchDbStorage final : public EnrollmentStorage {
 public:
  // Ensures the database (201 or 412), then loads every enrollment document,
  // rewriting documents of the older position dialect in place.
  static asio::awaitable<std::expected<std::shared_ptr<CouchDbStorage>, couchdb::CouchDbError>> connect(
      std::string base_url, std::string db, std::shared_ptr<asio::thread_pool> pool = couchdb::default_pool());

  asio::awaitable<StorageResult<std::vector<Enrollment>>> list_all() override;
  asio::awaitable<StorageResult<std::optional<Enrollment>>> get_by_position(SlotPosition slot) override;
  asio::awaitable<StorageResult<std::optional<Enrollment>>> get_by_user(UserId user) override;
  asio::awaitable<StorageResult<void>> insert(Enrollment enrollment) override;
  asio::awaitable<StorageResult<void>> delete_by_position(SlotPosition slot) override;
  asio::awaitable<StorageResult<void>> delete_by_user(UserId user) override;
  asio::awaitable<StorageResult<std::optional<SlotPosition>>> find_free_slot() override;
  asio::awaitable<StorageResult<std::optional<SlotPosition>>> find_free_slot_except(
      std::set<SlotPosition> taken) override;
  asio::awaitable<StorageResult<std::uint64_t>> count() override;
  asio::awaitable<StorageResult<void>> revoke_by_position(SlotPosition slot) override;
  asio::awaitable<StorageResult<bool>> is_revoked(UserId user) override;
  asio::awaitable<StorageResult<void>> clear_revocations() override;
  asio::awaitable<StorageResult<void>> cache_template(UserId user, Bytes bytes) override;
  asio::awaitable<StorageResult<void>> mark_reenrolling(UserId user, bool on) override;

  std::string debug_string() const override;

  // The number of enrollments in the cache, read without the lock: the cache
  // only changes on the event-loop thread and never halfway across a
  // suspension, so a reader on that thread always sees a whole count. For
  // the status answer, which must not queue behind a writer.
  std::uint64_t cached_count() const { return cache_.by_slot.size(); }

  const std::string& base_url() const { return database_.base_url(); }
  const std::string& db() const { return database_.name(); }

  explicit CouchDbStorage(couchdb::Database database) : database_(std::move(database)) {}

 private:
  asio::awaitable<std::expected<void, couchdb::CouchDbError>> load();

  // What CouchDB holds under a user's id, read back when the outcome of a
  // write is unknown (the connection dropped, or 409).
  struct Held {
    enum class Kind : std::uint8_t { Nothing, Enrollment, Revocation, Other };
    Kind kind = Kind::Nothing;
    std::optional<std::string> rev;
    SlotPosition n = 0;        // Enrollment
    bool reenrolling = false;  // Enrollment
  };
  asio::awaitable<std::expected<Held, couchdb::CouchDbError>> read_back(const UserId& user);

  couchdb::Database database_;
  support::AsyncRwLock lock_;
  EnrollmentCache cache_;
  // Users with a revocation marker in this reader's database (never enrolled
  // at the same time: the marker and the record share one document).
  std::set<UserId> revoked_;
};

}  // namespace whorlnode::storage
