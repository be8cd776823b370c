/*
 * Builds the JSON documents that tests put into the databases, each keyed by the user's id as
 * "_id", so a database can hold one per user.
 */
#include "support/couch_docs.hpp"

#include "reader-sim/simulator.hpp"
#include "support/encoding.hpp"

namespace whorlnode::testing {

using nlohmann::json;

json enrollment_doc(const std::string& user, int slot) {
  return json{{"_id", user}, {"rut", user}, {"n", slot}, {"type", "enrollment"}};
}

json template_doc(const std::string& user, const Bytes& template_bytes, bool enabled) {
  return json{{"_id", user}, {"template", support::base64_encode(template_bytes)}, {"format", "raw"}, {"enabled", enabled}};
}

json template_doc(const std::string& user) { return template_doc(user, reader_sim::Simulator::template_for(user)); }

// An unset field is left out, while enabled set to false is written as false; default fields give
// a document with only "_id".
json user_doc(const std::string& id, const UserFields& fields) {
  json doc{{"_id", id}};
  if (fields.name) doc["name"] = *fields.name;
  if (fields.enabled) doc["enabled"] = *fields.enabled;
  return doc;
}

}  // namespace whorlnode::testing
