/*
 * Maps a site layout to MQTT topics and back, and turns the collected DoorListing entries into
 * text lines or JSON. door_prefix and bridge_state_filter build topics from a layout, and
 * door_of_topic does the reverse for one that arrived. door_name_before gives the sort order, but
 * neither renderer sorts, so the doors come out in the order the caller passes them. Both
 * renderers look at a reply only when the bridge state is "1", and read its JSON through member,
 * so a missing field never throws.
 */
#include "ctl/doors.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "ctl/cli.hpp"

namespace whorlnode::ctl {
namespace {

using nlohmann::json;

// The member `key` of `o`, or null when `o` is not an object or lacks it.
const json& member(const json& o, std::string_view key) {
  // One shared null stands for whatever is missing, so calls can be nested: member(member(r,
  // "reader"), "path") is null at either gap. The reference otherwise points into `o` and lives
  // only as long as it.
  static const json missing;
  if (!o.is_object()) return missing;
  auto it = o.find(key);
  return it == o.end() ? missing : *it;
}

// A value as the doors' list shows it: strings bare, a missing one as "?",
// the rest as JSON.
std::string cell_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "?";
  return v.dump();
}

std::string bridge_word(const DoorListing& door) {
  if (door.bridge_state == "1") return "up";
  if (door.bridge_state == "0") return "down";
  return door.bridge_state;
}

// The status answer's key facts on one line.
std::string status_summary(const json& envelope) {
  // Only a JSON true passes: a missing "ok", a 1 or a "true" string all take the error branch.
  if (member(envelope, "ok") != true) {
    const json& error = member(envelope, "error");
    return fmt::format("the service answered with an error: {}: {}", cell_text(member(error, "code")),
                       cell_text(member(error, "message")));
  }
  const json& r = member(envelope, "result");
  const json& op = member(r, "operation");
  std::string line = fmt::format("reader {} {}", cell_text(member(member(r, "reader"), "path")),
                                 op.is_string() ? "busy with " + op.get<std::string>() : std::string("idle"));
  const json& slots = member(r, "slots");
  line += fmt::format(", {} of {} slots recorded", cell_text(member(slots, "recorded")),
                      cell_text(member(slots, "capacity")));
  const json& trail = member(r, "trail");
  if (member(trail, "on") == true)
    line += fmt::format(", trail {} waiting", cell_text(member(trail, "waiting")));
  else
    line += ", trail off";
  const json& sync = member(r, "sync");
  if (member(sync, "running") == true)
    line += fmt::format(", sync running ({} of {})", cell_text(member(sync, "done")), cell_text(member(sync, "total")));
  const json& last = member(sync, "last");
  // Anything but an object, null included, means no sync has finished to report on.
  if (!last.is_object()) {
    line += ", no sync since start";
  } else if (member(last, "ok") == true) {
    const json& failed = member(last, "failed");
    line += fmt::format(", last sync {}: {} templates, {} failed", cell_text(member(last, "at")),
                        cell_text(member(last, "total")), failed.is_array() ? failed.size() : 0);
  } else {
    line += fmt::format(", last sync {} failed: {}", cell_text(member(last, "at")), cell_text(member(last, "error")));
  }
  return line;
}

}  // namespace

// Replaces the first {door} only; a layout without the field comes back unchanged, as a plain
// prefix.
std::string door_prefix(std::string_view layout, std::string_view door) {
  std::string out(layout);
  if (auto at = out.find(kDoorField); at != std::string::npos) out.replace(at, kDoorField.size(), door);
  return out;
}

// "+" is MQTT's wildcard for exactly one topic level, so "site/{door}/" gives
// "site/+/bridge/state".
std::string bridge_state_filter(std::string_view layout) { return door_prefix(layout, "+") + "bridge/state"; }

std::optional<std::string> door_of_topic(std::string_view layout, std::string_view topic, std::string_view suffix) {
  const auto field = layout.find(kDoorField);
  if (field == std::string_view::npos) return std::nullopt;
  const std::string_view before = layout.substr(0, field);
  const std::string after = std::string(layout.substr(field + kDoorField.size())) + std::string(suffix);
  // The size test refuses an empty name and keeps the subtraction below from wrapping when
  // `before` and `after` would overlap. With "site/{door}/" and suffix "bridge/state", the topic
  // "site/door-2/bridge/state" has 24 characters, less 5 and 13, leaving the 6 of "door-2".
  if (!topic.starts_with(before) || !topic.ends_with(after) || topic.size() <= before.size() + after.size())
    return std::nullopt;
  const std::string_view name = topic.substr(before.size(), topic.size() - before.size() - after.size());
  // A door's name is a single topic level, as the "+" of the filter has it.
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// Walks both names together, comparing runs of digits as numbers and everything else byte by byte.
// For door-2 and door-10 the runs are "2" and "10", and the shorter number goes first.
bool door_name_before(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      // Numbers compare by value: their length without leading zeros first.
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string_view na(a.data() + i, ei - i), nb(b.data() + j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // No conversion to an integer, so a run of digits of whatever length cannot overflow; at
      // equal length, text order is numeric order.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      // Equal values may differ in length, as in "02" and "2", so each index moves past its own
      // run.
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  // Names equal up to leading zeros still need a fixed order: "door-02" goes before "door-2". Only
  // identical names compare as equal, which a sort or an ordered set relies on.
  return a < b;
}

std::vector<std::string> render_doors(const std::vector<DoorListing>& doors, std::chrono::milliseconds waited) {
  // The state column is at least as wide as "down"; an unknown state is shown raw and may widen
  // it.
  std::size_t width = 0, state_width = 4;
  for (const auto& door : doors) {
    width = std::max(width, door.name.size());
    state_width = std::max(state_width, bridge_word(door).size());
  }
  std::vector<std::string> lines;
  for (const auto& door : doors) {
    std::string what;
    if (door.bridge_state == "0")
      what = "the door's broker is not connected to the site";
    else if (!door.up())
      what = "unknown bridge state";
    else if (!door.reply)
      what = fmt::format("its broker is connected, but the service did not answer within {}", seconds_text(waited));
    else
      what = status_summary(*door.reply);
    lines.push_back(fmt::format("{:<{}}  {:<{}}  {}", door.name, width, bridge_word(door), state_width, what));
  }
  return lines;
}

json doors_json(const std::vector<DoorListing>& doors) {
  json list = json::array();
  for (const auto& door : doors) {
    json entry{{"door", door.name}, {"bridge", bridge_word(door)}};
    if (door.up()) {
      entry["answered"] = door.reply.has_value();
      // A good answer is unwrapped to its result; a failed one keeps the whole envelope, so that
      // its error stays visible. A door that is not up has neither "answered" nor "status".
      if (door.reply) entry["status"] = member(*door.reply, "ok") == true ? member(*door.reply, "result") : *door.reply;
    }
    list.push_back(std::move(entry));
  }
  return json{{"doors", std::move(list)}};
}

}  // namespace whorlnode::ctl
