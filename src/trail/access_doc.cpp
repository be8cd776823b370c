/*
 * Turns an access event into one line of JSON whose id is built from the reader, the time, the run
 * and a sequence number, and recovers that id from such a line. The same four inputs give the same
 * id, so uniqueness rests on the caller not reusing a sequence number within a run. Comparing two
 * documents and deriving a substitute id are separate helpers, and no state is kept between calls.
 */
#include "trail/access_doc.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <random>

namespace whorlnode::trail {

std::string utc_millis(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(at);
  // Rounds down, not toward zero, so times before 1970 keep a non-negative time of day: -1 ms
  // becomes 1969-12-31T23:59:59.999Z.
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string document_id(std::string_view reader, std::string_view at_text, std::string_view run_id,
                        std::uint64_t sequence) {
  // Zero padding makes text order match numeric order up to 99999999; longer numbers are not cut.
  return fmt::format("access:{}:{}:{}-{:08}", reader, at_text, run_id, sequence);
}

std::string random_run_id() {
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> any;
  return fmt::format("{:08x}", any(device));
}

std::string taken_id_successor(std::string_view id, std::string_view content) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a: stable across builds and runs
  for (unsigned char c : content) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Depends only on id and content, so repeating the call yields the same successor.
  return fmt::format("{}~{:08x}", id, static_cast<std::uint32_t>(hash ^ (hash >> 32)));
}

bool same_event(const nlohmann::json& a, const nlohmann::json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  nlohmann::json x = a, y = b;
  for (auto* d : {&x, &y}) {
    // Erases from copies; a missing key is no error.
    d->erase("_id");
    d->erase("_rev");
  }
  return x == y;
}

std::string access_document(const AccessEvent& event, std::string_view reader, std::string_view run_id,
                            std::uint64_t sequence) {
  const std::string at = utc_millis(event.at);
  nlohmann::ordered_json doc;
  doc["_id"] = document_id(reader, at, run_id, sequence);
  doc["type"] = "access";
  doc["reader"] = reader;
  doc["at"] = at;
  doc["event"] = event.event;
  if (!event.via.empty()) doc["via"] = event.via;
  if (event.request_id) doc["request_id"] = *event.request_id;
  if (event.user_id) doc["user_id"] = *event.user_id;
  if (event.position) doc["position"] = *event.position;
  if (event.error) doc["error"] = *event.error;
  if (event.reason) doc["reason"] = *event.reason;
  // Ids and names come from clients; invalid UTF-8 is replaced rather than
  // refused, so that an odd request id cannot lose an event.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> spooled_id(std::string_view line) {
  // With exceptions off, a truncated line comes back discarded and yields no id.
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto id = doc.find("_id");
  auto type = doc.find("type");
  if (id == doc.end() || !id->is_string() || type == doc.end() || *type != "access") return std::nullopt;
  return id->get<std::string>();
}

}  // namespace whorlnode::trail
