#pragma once
// Who is enrolled on a door, read from the door's enrollment database the
// way its service reads it (src/storage): the current documents ("n", the
// user in "_id"), the older ones ("position"), and neither revocation
// markers nor anything else that says another "type". Only the members that
// say who and where are fetched: the templates stay in CouchDB.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "console/couch.hpp"
#include "console/site.hpp"

namespace whorlnode::console {

// {"user","slot"} of an enrollment document; none for anything else.
std::optional<nlohmann::json> person_of(const nlohmann::json& doc);

// {"door","people":[{"user","slot"}...]} sorted by user.
Result<nlohmann::json> read_people(const Couch& couch, const std::string& db, const std::string& door);

}  // namespace whorlnode::console
