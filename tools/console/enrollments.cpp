/*
 * Reads a door's enrollments from CouchDB page by page and reduces each document to a user and a
 * slot. The query selects broadly; person_of then decides document by document what counts, so a
 * change of the rules has to fit both.
 */
#include "console/enrollments.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace whorlnode::console {
namespace {

using nlohmann::json;

constexpr std::size_t kPage = 2000;

// Strings, fractions and numbers outside 0 to 65535 count as no slot, which lets person_of fall
// back from "n" to "position".
std::optional<unsigned> slot_in(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<long long>();
  if (v < 0 || v > 65535) return std::nullopt;
  return static_cast<unsigned>(v);
}

}  // namespace

std::optional<json> person_of(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto id = doc.find("_id");
  if (id == doc.end() || !id->is_string() || id->get<std::string>().starts_with("_design/")) return std::nullopt;
  // A type other than the enrollment's own is something else: a
  // revocation marker says the user was deleted on this reader.
  if (auto type = doc.find("type"); type != doc.end() && *type != "enrollment") return std::nullopt;
  auto slot = slot_in(doc, "n");
  if (!slot) slot = slot_in(doc, "position");
  if (!slot) return std::nullopt;
  // The service keys its cache by the document's id; "rut" repeats it.
  return json{{"user", id->get<std::string>()}, {"slot", *slot}};
}

Result<json> read_people(const Couch& couch, const std::string& db, const std::string& door) {
  std::vector<json> people;
  std::optional<std::string> after;
  for (;;) {
    json selector{{"$or", json::array({{{"type", "enrollment"}},
                                        {{"n", {{"$exists", true}}}},
                                        {{"position", {{"$exists", true}}}}})}};
    // Each page starts after the last id of the one before, so no offset has to be counted. null
    // sorts before every string, so the first page starts at the beginning.
    selector["_id"] = after ? json{{"$gt", *after}} : json{{"$gt", nullptr}};
    json query{{"selector", selector},
               {"fields", json::array({"_id", "type", "n", "position"})},
               {"sort", json::array({{{"_id", "asc"}}})},
               {"limit", kPage}};
    auto docs = couch.find(db, query);
    if (!docs) return std::unexpected(Failure{502, fmt::format("the enrollments of {} cannot be read: {}", door, docs.error())});
    for (const auto& doc : *docs)
      if (auto person = person_of(doc)) people.push_back(std::move(*person));
    // Judged by the documents received, not by the people kept. Exactly 2000 documents therefore
    // cost one more query, which comes back empty.
    if (docs->size() < kPage) break;
    after = docs->back().value("_id", std::string());
  }
  std::sort(people.begin(), people.end(), [](const json& a, const json& b) {
    return a["user"].get<std::string>() < b["user"].get<std::string>();
  });
  return json{{"door", door}, {"people", std::move(people)}};
}

}  // namespace whorlnode::console
