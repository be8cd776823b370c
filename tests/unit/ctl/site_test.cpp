// whorlnode-ctl on a site's central broker: which topics a door's commands
// go to, which topics belong to which door, and the listing's lines.

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctl/cli.hpp"
#include "ctl/doors.hpp"

namespace whorlnode::ctl {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The request topic of id "x", or "usage: <text>".
std::string request_topic(std::vector<std::string> args) {
  // Errors are returned before the variant is opened. The cases use no help or version option, so
  // a successful parse holds an Invocation.
  auto parsed = parse_command_line(args);
  if (!parsed) return "usage: " + parsed.error().text;
  // The local topic starts with a slash and a door's prefix ends with one, yet "site/door-1/"
  // gives "site/door-1/whorlnode/..." with a single slash between them. With an empty prefix the
  // leading slash stays.
  return routed(topic_prefix(std::get<Invocation>(*parsed).options), "/whorlnode/v2/request/x");
}

// --door alone uses the layout "site/{door}/", and --prefix alone is taken literally. Given
// together, the prefix must contain {door} exactly once as a whole level. A door's name may not
// contain "/", which would add a level, nor the MQTT wildcards "+" and "#", which are not allowed
// in a topic one publishes to.
TEST(CtlSite, DoorAndPrefixChooseWhereTheRequestGoes) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"ping"}, "/whorlnode/v2/request/x"},
      {{"--door", "door-1", "ping"}, "site/door-1/whorlnode/v2/request/x"},
      {{"--door=hall", "--prefix", "acme/b2/{door}/", "status"}, "acme/b2/hall/whorlnode/v2/request/x"},
      {{"--prefix", "lab/door-7/", "ping"}, "lab/door-7/whorlnode/v2/request/x"},
      {{"--door", "a/b", "ping"}, "usage: --door must be a door's name without '/', '+' or '#', not 'a/b'"},
      {{"--door", "+", "ping"}, "usage: --door must be a door's name without '/', '+' or '#', not '+'"},
      {{"--door", "", "ping"}, "usage: --door must be a door's name without '/', '+' or '#', not ''"},
      {{"--prefix", "site/#", "ping"}, "usage: --prefix must be a topic prefix without '+' or '#', not 'site/#'"},
      {{"--prefix", "site/{door}/", "ping"}, "usage: --prefix with {door} needs --door NAME"},
      {{"--door", "d", "--prefix", "site/x/", "ping"}, "usage: --door with --prefix needs {door} in the prefix"},
      {{"--door", "d", "--prefix", "site/d{door}/", "ping"},
       "usage: --prefix: {door} must stand once, as a whole topic level, in 'site/d{door}/'"},
      {{"--door", "d", "--prefix", "{door}/{door}/", "ping"},
       "usage: --prefix: {door} must stand once, as a whole topic level, in '{door}/{door}/'"},
      {{"--door", "d", "doors"}, "usage: --door does not apply to doors, which lists every door"},
      {{"--prefix", "site/all/", "doors"}, "usage: doors needs a --prefix with {door} in it"},
      {{"doors", "now"}, "usage: unexpected argument 'now' for doors"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(request_topic(c.args), c.expected) << joined;
  }
  // A listing waits briefly: one dead door must not hold it.
  EXPECT_EQ(default_timeout(command::Doors{}), 2s);
}

// {door} stands for exactly one topic level: "site/bridge/state" has no level for it and
// "site/a/b/bridge/state" has one too many, so neither names a door. The text around it must match
// in full, including the ending, so "bridge/status" is refused.
TEST(CtlSite, TopicsAreMatchedToTheirDoor) {
  struct Case {
    std::string layout;
    std::string topic;
    std::optional<std::string> door;
  };
  const std::vector<Case> cases = {
      {"site/{door}/", "site/door-1/bridge/state", "door-1"},
      {"acme/{door}/b/", "acme/hall/b/bridge/state", "hall"},
      {"{door}/", "hall/bridge/state", "hall"},
      {"site/{door}/", "site/bridge/state", std::nullopt},
      {"site/{door}/", "site/a/b/bridge/state", std::nullopt},
      {"site/{door}/", "other/door-1/bridge/state", std::nullopt},
      {"site/{door}/", "site/door-1/bridge/status", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(door_of_topic(c.layout, c.topic, "bridge/state"), c.door) << c.layout << " " << c.topic;
  // The placeholder becomes "+", the MQTT wildcard for a single level, so one subscription covers
  // all doors of the layout.
  EXPECT_EQ(bridge_state_filter("site/{door}/"), "site/+/bridge/state");
  EXPECT_EQ(door_prefix("site/{door}/", "door-3"), "site/door-3/");

  // Digits compare as numbers, so door-2 comes before door-10. "02" equals "2", and the letters
  // after it then decide, which puts door-2a before door-02b.
  std::vector<std::string> names = {"door-10", "door-2", "lobby", "door-1", "door-02b", "door-2a"};
  std::sort(names.begin(), names.end(), door_name_before);
  EXPECT_EQ(names, (std::vector<std::string>{"door-1", "door-2", "door-2a", "door-02b", "door-10", "lobby"}));
}

// An entry holds a door's name, its bridge state and an optional status reply. State "0" means
// down; state "1" without a reply means connected but silent, which gets a line of its own.
TEST(CtlSite, TheListingSaysWhatEachDoorIs) {
  const json up_reply = json::parse(R"({"ok":true,"result":{"kind":"status","reader":{"path":"/dev/ttyUSB0"},
      "operation":null,"slots":{"recorded":12,"capacity":3000},"trail":{"on":true,"waiting":4},
      "sync":{"running":false,"done":0,"total":0,"last":{"at":"2026-12-16T07:00:00Z","ok":true,"total":12,"failed":[5]}}}})");
  const json busy_reply = json::parse(R"({"ok":true,"result":{"kind":"status","reader":{"path":"/dev/ttyS1"},
      "operation":"enroll_user","slots":{"recorded":0,"capacity":3000},"trail":{"on":false},
      "sync":{"running":true,"done":3,"total":9,"last":null}}})");
  const std::vector<DoorListing> doors = {
      {"door-1", "1", up_reply},
      {"door-2", "0", std::nullopt},
      {"door-10", "1", std::nullopt},
      {"lobby", "1", busy_reply},
  };
  // The wait is passed in only for the message, where 2000 ms reads "2 s". Names are padded to the
  // longest one, "door-10", so the columns line up.
  EXPECT_EQ(render_doors(doors, 2000ms),
            (std::vector<std::string>{
                "door-1   up    reader /dev/ttyUSB0 idle, 12 of 3000 slots recorded, trail 4 waiting, last sync "
                "2026-12-16T07:00:00Z: 12 templates, 1 failed",
                "door-2   down  the door's broker is not connected to the site",
                "door-10  up    its broker is connected, but the service did not answer within 2 s",
                "lobby    up    reader /dev/ttyS1 busy with enroll_user, 0 of 3000 slots recorded, trail off, sync "
                "running (3 of 9), no sync since start",
            }));
  const json listed = doors_json(doors);
  // The size is asserted first because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(listed["doors"].size(), 4u);
  // Only the inner result is kept, without the reply's "ok" wrapper.
  EXPECT_EQ(listed["doors"][0]["status"], up_reply["result"]);
  EXPECT_EQ(listed["doors"][1], (json{{"door", "door-2"}, {"bridge", "down"}}));
  // "answered" is false for a door that is up but silent; a door that is down has no such member.
  EXPECT_EQ(listed["doors"][2], (json{{"door", "door-10"}, {"bridge", "up"}, {"answered", false}}));
}

}  // namespace
}  // namespace whorlnode::ctl
