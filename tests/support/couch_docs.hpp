#pragma once
// The documents of the service's databases as the rest of the system writes
// them, for seeding CouchDB around the code under test. Each user's finger
// carries the user's id as its name unless a test says otherwise, so the
// simulator's template for that name is the user's template.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/common_types.hpp"

namespace whorlnode::testing {

// The enrollment record: `user` holds reader slot `slot`.
nlohmann::json enrollment_doc(const std::string& user, int slot);

// A shared template in the raw format.
nlohmann::json template_doc(const std::string& user, const Bytes& template_bytes, bool enabled = true);
// The same with the template of the finger named like the user.
nlohmann::json template_doc(const std::string& user);

// A users document; a field left out is absent from the document.
struct UserFields {
  std::optional<std::string> name{};
  std::optional<bool> enabled{};
};
nlohmann::json user_doc(const std::string& id, const UserFields& fields = {});

}  // namespace whorlnode::testing
