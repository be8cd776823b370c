#pragma once
// The slot-to-user records the dispatcher holds: the operation set and its error.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "support/common_types.hpp"

namespace whorlnode::storage {

struct Enrollment {
  UserId user_id;
  SlotPosition position = 0;
  std::optional<Bytes> template_bytes;  // a cached copy, when the record carried one
  // A re-enrollment of this slot began and did not finish (a crash): the slot
  // may hold a template the shared store does not have.
  bool reenrolling = false;
  bool operator==(const Enrollment&) const = default;
};

struct StorageError {
  enum class Kind : std::uint8_t { SlotOccupied, UserAlreadyEnrolled, Backend };
  Kind kind = Kind::Backend;
  SlotPosition slot = 0;  // SlotOccupied
  UserId user;            // UserAlreadyEnrolled
  std::string inner;      // Backend: the display text of the inner error

  static StorageError slot_occupied(SlotPosition s) { return {Kind::SlotOccupied, s, {}, {}}; }
  static StorageError user_already_enrolled(UserId u) { return {Kind::UserAlreadyEnrolled, 0, std::move(u), {}}; }
  static StorageError backend(std::string inner_text) { return {Kind::Backend, 0, {}, std::move(inner_text)}; }

  std::string message() const;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

// Every operation is asynchronous. Lookups are answered from memory and never
// fail; insert and the deletes write through to the backing database first.
class EnrollmentStorage {
 public:
  virtual ~EnrollmentStorage() = default;

  // Every enrollment in ascending slot order (copies).
  virtual asio::awaitable<StorageResult<std::vector<Enrollment>>> list_all() = 0;
  virtual asio::awaitable<StorageResult<std::optional<Enrollment>>> get_by_position(SlotPosition slot) = 0;
  virtual asio::awaitable<StorageResult<std::optional<Enrollment>>> get_by_user(UserId user) = 0;
  virtual asio::awaitable<StorageResult<void>> insert(Enrollment enrollment) = 0;
  virtual asio::awaitable<StorageResult<void>> delete_by_position(SlotPosition slot) = 0;
  virtual asio::awaitable<StorageResult<void>> delete_by_user(UserId user) = 0;
  // The lowest slot number not in use, or none when all 3000 are taken.
  virtual asio::awaitable<StorageResult<std::optional<SlotPosition>>> find_free_slot() = 0;
  virtual asio::awaitable<StorageResult<std::uint64_t>> count() = 0;
  // The lowest slot neither in use nor among `taken` (slots promised to
  // uploads whose records are not written yet), or none.
  virtual asio::awaitable<StorageResult<std::optional<SlotPosition>>> find_free_slot_except(
      std::set<SlotPosition> taken);

  // A delete that lasts: removes the slot's record and, in the same write,
  // leaves a revocation marker for its user, so a sync never loads that
  // user's shared template onto this reader again. Enrolling the user here
  // again replaces the marker. A storage that keeps no markers only removes
  // the record.
  virtual asio::awaitable<StorageResult<void>> revoke_by_position(SlotPosition slot) {
    co_return co_await delete_by_position(slot);
  }
  // Whether this reader holds a revocation marker for the user.
  virtual asio::awaitable<StorageResult<bool>> is_revoked(UserId user) {
    (void)user;
    co_return false;
  }
  // Keeps `bytes` as the template cached in the user's record: what this
  // reader holds in the user's slot, so a later sync can tell a template
  // that changed in the shared store without reading the reader. Nothing
  // happens when the user has no record. A storage that caches nothing
  // ignores it.
  virtual asio::awaitable<StorageResult<void>> cache_template(UserId user, Bytes bytes) {
    (void)user;
    (void)bytes;
    co_return StorageResult<void>{};
  }
  // Marks the user's record while a re-enrollment replaces the template in
  // its slot, and clears the mark once done. A mark found later means the
  // process died in between: the slot may hold a capture the shared store
  // never got, and the reconcile puts the shared copy back. A storage that
  // keeps no marks does nothing.
  virtual asio::awaitable<StorageResult<void>> mark_reenrolling(UserId user, bool on) {
    (void)user;
    (void)on;
    co_return StorageResult<void>{};
  }
  // Removes every revocation marker: the reader is reset and takes the
  // fleet's state again.
  virtual asio::awaitable<StorageResult<void>> clear_revocations() { co_return StorageResult<void>{}; }

  virtual std::string debug_string() const = 0;
};

}  // namespace whorlnode::storage
