#pragma once
// The access trail as the dispatcher sees it: one record per outcome that a
// person at the reader caused (identified, verified, enrolled, deleted,
// refused). Recording never waits and never fails visibly; where the record
// goes, and how it survives an outage, is the writer's business.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/common_types.hpp"

namespace whorlnode::trail {

struct AccessEvent {
  // "identified", "unidentified", "verified", "verify-failed", "enrolled",
  // "enroll-failed", "deleted", "deleted-all", "refused".
  std::string event;
  std::chrono::system_clock::time_point at;
  std::optional<UserId> user_id;
  std::optional<SlotPosition> position;
  std::optional<std::string> error;   // the reply's error code
  std::optional<std::string> reason;  // refused: why the user was refused
  std::string via;                    // "v2", "legacy", "session"; empty when unknown
  std::optional<std::string> request_id;  // v2 only
};

class AccessTrail {
 public:
  virtual ~AccessTrail() = default;
  // Takes the event on and returns at once.
  virtual void record(AccessEvent event) = 0;
};

}  // namespace whorlnode::trail
