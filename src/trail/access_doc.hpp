#pragma once
// The trail's document: what CouchDB stores for one access event, its id, and
// the spool's line form (the document itself, one per line).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trail/access_trail.hpp"

namespace whorlnode::trail {

// "2026-12-15T08:54:31.207Z": UTC with milliseconds.
std::string utc_millis(std::chrono::system_clock::time_point at);

// One id per event, made by the service: the reader, the time and the
// sequence number. A batch sent twice writes nothing twice.
std::string document_id(std::string_view reader, std::string_view at_text, std::uint64_t sequence);

// The compact JSON document: "_id", "type" "access", "reader", "at",
// "event", "via", and the members the event has. Never a template.
std::string access_document(const AccessEvent& event, std::string_view reader, std::uint64_t sequence);

// The id of a spooled line, or none when the line is not a trail document (a
// line cut short by a power cut).
std::optional<std::string> spooled_id(std::string_view line);

}  // namespace whorlnode::trail
