#pragma once
// What whorlnode-ctl prints: results, progress and events, for people by
// default and as JSON for machines.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace whorlnode::ctl {

// The lines for a successful result object ({"kind":...}) of a reply.
std::vector<std::string> render_result(const nlohmann::json& result);

// The guidance lines for a progress event of the command in hand, e.g.
// "place finger (1/3)", "accepted (1/3)", "lift finger", "sync 4/12".
std::vector<std::string> render_progress(std::string_view event, const nlohmann::json& payload);

// One line per event for `events`: "<time> <name> key=value ..." or, with
// `as_json`, {"time":...,"event":...,"payload":...}. A payload that is not
// JSON is shown as it came.
std::string render_event(std::string_view time, std::string_view event, std::string_view payload, bool as_json);

// "2026-12-15T10:00:00.123Z"
std::string utc_text_ms(std::chrono::system_clock::time_point at);

}  // namespace whorlnode::ctl
