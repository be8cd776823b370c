#pragma once
// Types shared by every layer of the service.

#include <cstdint>
#include <string>
#include <vector>

namespace whorlnode {

using Bytes = std::vector<std::uint8_t>;

// A reader template slot number; the reader holds 3000 templates (0..2999).
using SlotPosition = std::uint16_t;
inline constexpr std::uint32_t kSlotCount = 3000;

// A users-database document id in normal mode, "{contract}::{badge}" in vord mode.
using UserId = std::string;

// The reader's fingerprint template is always this many bytes.
inline constexpr std::size_t kTemplateLen = 498;

// One template upload: the slot to load and the template bytes.
struct SyncEntry {
  SlotPosition position = 0;
  Bytes template_bytes;
  bool operator==(const SyncEntry&) const = default;
};

}  // namespace whorlnode
