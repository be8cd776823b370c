#pragma once
// Which outcomes the access trail records, and with what: decided from the
// request, its answer and where it came from, at the moment the answer is
// known. Requests of the service's own and outcomes nobody caused at the
// reader (a capture time-out, a reader failure) leave nothing.

#include <chrono>
#include <optional>

#include "dispatcher/messages.hpp"
#include "trail/access_trail.hpp"

namespace whorlnode::dispatcher {

// Whether a request of this kind can leave a record (so the core task keeps
// a copy of it while it runs).
bool may_leave_record(const Request& request);

std::optional<trail::AccessEvent> access_event_of(const Request& request, const Answer& answer,
                                                  const std::optional<RequestOrigin>& origin,
                                                  std::chrono::system_clock::time_point at);

// An identify whose match was turned away (the user is disabled): the
// "unidentified" record becomes a refusal naming the user.
trail::AccessEvent refused_at_sensor(trail::AccessEvent unidentified, UserId user);

}  // namespace whorlnode::dispatcher
