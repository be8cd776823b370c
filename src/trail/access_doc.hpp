#pragma once
// The trail's document: what CouchDB stores for one access event, its id, and
// the spool's line form (the document itself, one per line).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trail/access_trail.hpp"

namespace whorlnode::trail {

// "2026-12-15T08:54:31.207Z": UTC with milliseconds.
std::string utc_millis(std::chrono::system_clock::time_point at);

// One id per event, made by the service: the reader, the time, the writer's
// run id and the sequence number within the run ("access:cabinet-7:
// 2026-12-15T08:54:31.207Z:3f9a01c2-00000001"). A batch sent twice writes
// nothing twice; two runs never share an id unless their run ids meet.
std::string document_id(std::string_view reader, std::string_view at_text, std::string_view run_id,
                        std::uint64_t sequence);

// Eight random hex digits, new at each call.
std::string random_run_id();

// The id a document takes when its own was found taken by a different event:
// derived from the document's content, so that a replay of the same event
// lands on the same new id.
std::string taken_id_successor(std::string_view id, std::string_view content);

// The compact JSON document: "_id", "type" "access", "reader", "at",
// "event", "via", and the members the event has. Never a template.
std::string access_document(const AccessEvent& event, std::string_view reader, std::string_view run_id,
                            std::uint64_t sequence);

// Whether two trail documents record the same event: equal but for "_id"
// and "_rev".
bool same_event(const nlohmann::json& a, const nlohmann::json& b);

// The id of a spooled line, or none when the line is not a trail document (a
// line cut short by a power cut).
std::optional<std::string> spooled_id(std::string_view line);

}  // namespace whorlnode::trail
