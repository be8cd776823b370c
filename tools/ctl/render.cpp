/*
 * Turns the service's JSON into what the operator reads. render_result picks the wording by the
 * result's "kind" and hands a status to render_status; render_progress words the steps of a
 * running command; render_event prints any event on one line, as text or as JSON. Fields are read
 * through `at`, which gives null for what is missing, so an incomplete answer still renders.
 * Nothing here keeps state or does I/O: the callers get strings.
 */
#include "ctl/render.hpp"

#include <ctime>

#include <fmt/format.h>

#include "support/json.hpp"

namespace whorlnode::ctl {
namespace {

using nlohmann::json;

// A JSON value as an operator reads it: strings bare, the rest as JSON.
std::string plain(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// key=value, quoting values that would not read back as one word.
std::string pair(std::string_view key, const json& v) {
  std::string text = plain(v);
  // An empty string, or one with a space, tab, quote, equals sign or backslash, is written as a
  // JSON string: reason="no finger". Other strings stay bare, so the string "42" and the number 42
  // look the same.
  const bool bare = v.is_string() && !text.empty() && text.find_first_of(" \t\"=\\") == std::string::npos;
  if (v.is_string() && !bare) text = v.dump();
  return fmt::format("{}={}", key, text);
}

// Joins with commas: [3, 17] gives "3, 17".
std::string slots_list(const json& slots) {
  std::string out;
  for (const auto& s : slots) out += (out.empty() ? "" : ", ") + plain(s);
  return out;
}

// Starts at the largest unit that is not zero, and drops the seconds once there are days: 3725
// gives "1h 02m 05s", 93784 gives "1d 2h 03m".
std::string duration_text(std::int64_t seconds) {
  const auto d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
  if (d > 0) return fmt::format("{}d {}h {:02}m", d, h, m);
  if (h > 0) return fmt::format("{}h {:02}m {:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m {:02}s", m, s);
  return fmt::format("{}s", s);
}

// The null is static so that a reference to it can be returned, and since a null is no object,
// nested lookups carry it through. Other references point into `o` and must not outlive it.
const json& at(const json& o, std::string_view key) {
  static const json missing;
  if (!o.is_object()) return missing;
  auto it = o.find(key);
  return it == o.end() ? missing : *it;
}

// Takes the bare result, not the reply envelope. A missing field prints as "null" through `plain`,
// except where a line below has its own wording for it.
std::vector<std::string> render_status(const json& r) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("corva-whorlnode {}, up {}, {} mode", plain(at(r, "version")),
                              duration_text(at(r, "uptime_s").is_number() ? at(r, "uptime_s").get<std::int64_t>() : 0),
                              plain(at(r, "mode"))));
  const json& reader = at(r, "reader");
  const json& op = at(r, "operation");
  lines.push_back(fmt::format("reader     {} at {} baud, {}", plain(at(reader, "path")), plain(at(reader, "baud")),
                              op.is_string() ? "busy with " + op.get<std::string>() : std::string("idle")));
  const json& slots = at(r, "slots");
  lines.push_back(fmt::format("slots      {} of {} recorded", at(slots, "recorded").is_null() ? "?" : plain(at(slots, "recorded")),
                              plain(at(slots, "capacity"))));
  const json& sync = at(r, "sync");
  // The present state and the last outcome are separate facts, so one line can say "running, 12 of
  // 40 uploaded" and still go on with how the previous sync ended.
  std::string sync_line = at(sync, "running") == true
                              ? fmt::format("running, {} of {} uploaded", plain(at(sync, "done")), plain(at(sync, "total")))
                              : std::string("idle");
  const json& last = at(sync, "last");
  if (last.is_object()) {
    if (at(last, "ok") == true) {
      const json& failed = at(last, "failed");
      // The slots are listed only when there are some: [3, 17] gives "2 failed (slots 3, 17)", an
      // empty or missing list just "0 failed".
      sync_line += fmt::format("; last at {}: {} templates, {} failed{}", plain(at(last, "at")), plain(at(last, "total")),
                               failed.is_array() ? failed.size() : 0,
                               failed.is_array() && !failed.empty() ? " (slots " + slots_list(failed) + ")" : "");
    } else {
      sync_line += fmt::format("; last at {} failed: {}", plain(at(last, "at")), plain(at(last, "error")));
    }
  } else {
    sync_line += "; none since start";
  }
  lines.push_back("sync       " + sync_line);
  const json& watcher = at(r, "watcher");
  // Null until there is a sequence to show; `plain` takes it as a string or as a number.
  lines.push_back(fmt::format("watcher    last seq {}, {} failed polls in a row",
                              at(watcher, "last_seq").is_null() ? "(none yet)" : plain(at(watcher, "last_seq")),
                              plain(at(watcher, "consecutive_failures"))));
  const json& broker = at(r, "broker");
  lines.push_back(fmt::format("broker     {}:{} as {}, {}", plain(at(broker, "host")), plain(at(broker, "port")),
                              plain(at(broker, "client_id")), at(broker, "connected") == true ? "connected" : "not connected"));
  lines.push_back("session    " + plain(at(r, "session")));
  const json& trail = at(r, "trail");
  // Only a JSON true counts as on, so a status without a trail section also reads "off".
  if (at(trail, "on") != true) {
    lines.push_back("trail      off");
  } else {
    std::string line = fmt::format("trail      on, {} waiting, {} dropped, last write {}", plain(at(trail, "waiting")),
                                   plain(at(trail, "dropped")),
                                   at(trail, "last_write").is_string() ? plain(at(trail, "last_write")) : "(none yet)");
    // The two reasons nothing is safe or written: shown only when there.
    if (at(trail, "error").is_string()) line += "; error: " + plain(at(trail, "error"));
    if (at(trail, "spool_error").is_string()) line += "; spool error: " + plain(at(trail, "spool_error"));
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

// Gives one line for every kind but "status". A missing or non-string kind becomes "", matches
// nothing and falls through to the last line.
std::vector<std::string> render_result(const json& result) {
  const std::string kind = at(result, "kind").is_string() ? at(result, "kind").get<std::string>() : "";
  if (kind == "pong") return {"pong"};
  if (kind == "ok") return {"done"};
  if (kind == "status") return render_status(result);
  if (kind == "enrolled_at") return {fmt::format("enrolled at slot {}", plain(at(result, "position")))};
  if (kind == "identified")
    return {fmt::format("identified {} at slot {}", plain(at(result, "user_id")), plain(at(result, "position")))};
  if (kind == "unidentified") return {"unidentified"};
  if (kind == "verified") return {"verified"};
  // The template goes out alone on its line, with no label around it.
  if (kind == "template") return {plain(at(result, "template_b64"))};
  if (kind == "enroll_count") return {fmt::format("{} enrolled", plain(at(result, "count")))};
  if (kind == "free_slot")
    return {at(result, "position").is_null() ? std::string("no free slot")
                                             : fmt::format("slot {} is free", plain(at(result, "position")))};
  if (kind == "sync_complete") {
    const json& failed = at(result, "failed");
    const std::size_t n = failed.is_array() ? failed.size() : 0;
    return {fmt::format("sync complete: {} templates, {} failed{}", plain(at(result, "total")), n,
                        n ? " (slots " + slots_list(failed) + ")" : "")};
  }
  // A kind not known here is shown whole as JSON rather than dropped.
  return {result.dump()};
}

// An event without a wording gives an empty vector, so the caller has nothing to print. The step
// is compared as text, so 3 and "3" both count as the last one.
std::vector<std::string> render_progress(std::string_view event, const json& payload) {
  const std::string step = plain(at(payload, "step"));
  if (event == "enroll_waiting") return {fmt::format("place finger ({}/3)", step)};
  if (event == "enroll_step_complete") {
    // After the third step there is no further touch to prepare for, so "lift finger" is left out.
    if (step == "3") return {"accepted (3/3)"};
    return {fmt::format("accepted ({}/3)", step), "lift finger"};
  }
  if (event == "enroll_step_retrying")
    return {fmt::format("retrying ({}/3): {}", step, plain(at(payload, "reason"))), "lift finger"};
  if (event == "sync_progress") return {fmt::format("sync {}/{}", plain(at(payload, "done")), plain(at(payload, "total")))};
  if (event == "finger_touched") return {"finger touched"};
  return {};
}

// A payload that does not parse is still shown, as raw text or as a JSON string. In text form an
// object becomes key=value words: {"step":1} on enroll_waiting ends the line with "enroll_waiting
// step=1".
std::string render_event(std::string_view time, std::string_view event, std::string_view payload, bool as_json) {
  auto parsed = support::parse_json_strict(payload);
  if (as_json) {
    // ordered_json keeps time, event, payload in this order; plain json would sort the keys.
    nlohmann::ordered_json line;
    line["time"] = time;
    line["event"] = event;
    line["payload"] = parsed ? nlohmann::ordered_json(*parsed) : nlohmann::ordered_json(std::string(payload));
    // An unparsed payload may hold bytes that are not UTF-8, on which dump throws by default;
    // `replace` puts U+FFFD in their place. The indent of -1 keeps the object on one line.
    return line.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
  std::string line = fmt::format("{} {}", time, event);
  if (!parsed) return line + " " + std::string(payload);
  if (parsed->is_object()) {
    for (const auto& [key, value] : parsed->items()) line += " " + pair(key, value);
    return line;
  }
  // Arrays, numbers, strings and null have no keys to show, so they are printed as JSON.
  return line + " " + parsed->dump();
}

// Splits the time into whole seconds for the calendar and a rest for the fraction: 1500 ms after
// the epoch gives "1970-01-01T00:00:01.500Z".
std::string utc_text_ms(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  // std::tm counts years from 1900 and months from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace whorlnode::ctl
