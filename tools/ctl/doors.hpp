#pragma once
// The site listing of whorlnode-ctl doors: every door whose bridge has left
// its state on the central broker, up or down, with the status of those up.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace whorlnode::ctl {

struct DoorListing {
  std::string name;
  // The bridge's retained state: "1" while the door's broker is connected
  // to the site, "0" once it is gone (anything else is shown as it is).
  std::string bridge_state;
  // The door's `status` answer (its reply envelope), when it came in time.
  std::optional<nlohmann::json> reply;

  bool up() const { return bridge_state == "1"; }
};

// The filter of every door's bridge state under `layout` ({door} a level).
std::string bridge_state_filter(std::string_view layout);
// `layout` with the door's name put in.
std::string door_prefix(std::string_view layout, std::string_view door);
// The door a topic of `layout` belongs to, when `topic` is `suffix` under a
// door's prefix.
std::optional<std::string> door_of_topic(std::string_view layout, std::string_view topic, std::string_view suffix);

// Doors in the order an operator counts them: door-2 before door-10.
bool door_name_before(const std::string& a, const std::string& b);

// One line per door, names aligned.
std::vector<std::string> render_doors(const std::vector<DoorListing>& doors, std::chrono::milliseconds waited);
// {"doors":[{"door":...,"bridge":"up"|"down"|<state>,"answered":bool,"status":{...}}]}
nlohmann::json doors_json(const std::vector<DoorListing>& doors);

}  // namespace whorlnode::ctl
