#pragma once
// The site on the bus: the console as one more controller on the central
// broker (or on one door's own). It follows every door's bridge state,
// asks each door that is up for its status now and then, carries the
// operator's deletes and enrollments to the door as v2 requests, and passes
// identifications on as they happen. The trail and the doors' enrollments
// come from CouchDB.

#include <memory>

#include "console/site.hpp"

namespace whorlnode::console {

// How often a door that is up is asked for its status, and how long an
// answer is waited for; tests shorten them.
struct BusTiming {
  std::chrono::milliseconds status_every{5000};
  std::chrono::milliseconds answer_within{4000};
  std::chrono::milliseconds enroll_quiet{60000};  // without progress, an enrollment has failed
};

Result<std::unique_ptr<Site>> open_bus_site(const SiteSettings& settings, const BusTiming& timing);

}  // namespace whorlnode::console
