#include "storage/enrollment_storage.hpp"

#include <fmt/format.h>

namespace whorlnode::storage {

std::string StorageError::message() const {
  switch (kind) {
    case Kind::SlotOccupied: return fmt::format("slot {} is already occupied", slot);
    case Kind::UserAlreadyEnrolled: return fmt::format("user {} is already enrolled", user);
    case Kind::Backend: return "backend error: " + inner;
  }
  return "storage error";
}

}  // namespace whorlnode::storage
