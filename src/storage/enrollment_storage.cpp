/*
 * Supplies the default search for a free slot, built on list_all so that a storage need not write
 * its own, and the display text of storage errors.
 */
#include "storage/enrollment_storage.hpp"

#include <fmt/format.h>

namespace whorlnode::storage {

asio::awaitable<StorageResult<std::optional<SlotPosition>>> EnrollmentStorage::find_free_slot_except(
    std::set<SlotPosition> taken) {
  auto records = co_await list_all();
  if (!records) co_return std::unexpected(std::move(records.error()));
  for (const auto& record : *records) taken.insert(record.position);
  std::uint32_t candidate = 0;
  // The set is sorted, so the first mismatch is the lowest gap: {0, 1, 3} stops with candidate 2,
  // and an empty set gives 0.
  for (const SlotPosition slot : taken) {
    if (slot != candidate) break;
    ++candidate;
  }
  if (candidate >= kSlotCount) co_return std::optional<SlotPosition>();
  co_return std::optional<SlotPosition>(static_cast<SlotPosition>(candidate));
}

std::string StorageError::message() const {
  switch (kind) {
    case Kind::SlotOccupied: return fmt::format("slot {} is already occupied", slot);
    case Kind::UserAlreadyEnrolled: return fmt::format("user {} is already enrolled", user);
    case Kind::Backend: return "backend error: " + inner;
  }
  return "storage error";
}

}  // namespace whorlnode::storage
