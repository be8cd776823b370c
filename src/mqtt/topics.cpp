/*
 * Scans the legacy table for an exact topic; a topic without a row gives null and is not honoured
 * when retained.
 */
#include "mqtt/topics.hpp"

namespace whorlnode::mqtt::topics {

const LegacyTopic* find_legacy(std::string_view topic) {
  for (const auto& row : kLegacy) {
    if (row.topic == topic) return &row;
  }
  return nullptr;
}

bool honours_retained(std::string_view topic) {
  const auto* row = find_legacy(topic);
  return row != nullptr && row->honoured_when_retained;
}

}  // namespace whorlnode::mqtt::topics
