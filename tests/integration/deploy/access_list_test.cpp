// The broker's access list in deploy/ against the service's own topic table:
// the broker drops what an account may not do without telling anyone, so a
// topic added to the service but not to the list would fail silently at a
// locked-down site only.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mqtt/topics.hpp"
#include "support/process.hpp"

namespace whorlnode::testing {
namespace {

namespace topics = mqtt::topics;

struct Grants {
  std::vector<std::string> read;
  std::vector<std::string> write;
  std::vector<std::string> deny;  // before any grant
};

// The key of the "pattern" lines, which hold for every user ("%u" in them
// standing for the user's name).
constexpr const char* kPatterns = "%pattern";

// user -> what its "topic read|write|readwrite|deny FILTER" lines allow.
std::map<std::string, Grants> read_access_list(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::map<std::string, Grants> out;
  std::string line, user;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, access, filter;
    words >> keyword;
    if (keyword == "user") {
      words >> user;
    } else if (keyword == "topic" || keyword == "pattern") {
      words >> access >> filter;
      if (filter.empty()) filter = access, access = "readwrite";
      auto& grants = out[keyword == "pattern" ? kPatterns : user];
      if (access == "read" || access == "readwrite") grants.read.push_back(filter);
      if (access == "write" || access == "readwrite") grants.write.push_back(filter);
      if (access == "deny") grants.deny.push_back(filter);
    }
  }
  return out;
}

// MQTT filter matching: "+" is one level, "#" the rest.
bool matches(const std::string& filter, const std::string& topic) {
  std::size_t f = 0, t = 0;
  while (f <= filter.size() && t <= topic.size()) {
    const auto f_end = std::min(filter.find('/', f), filter.size());
    const auto t_end = std::min(topic.find('/', t), topic.size());
    const auto level = filter.substr(f, f_end - f);
    if (level == "#") return true;
    if (level != "+" && level != topic.substr(t, t_end - t)) return false;
    const bool filter_done = f_end == filter.size(), topic_done = t_end == topic.size();
    if (filter_done || topic_done) return filter_done && topic_done;
    f = f_end + 1;
    t = t_end + 1;
  }
  return false;
}

bool allowed(const std::vector<std::string>& filters, const std::string& topic) {
  for (const auto& filter : filters)
    if (matches(filter, topic)) return true;
  return false;
}

// Every topic a request arrives on (a v2 request with some id).
std::vector<std::string> request_topics() {
  std::vector<std::string> out{std::string(topics::kV2RequestPrefix) + "any-id"};
  for (const auto& row : topics::kLegacy) out.emplace_back(row.topic);
  return out;
}

// Every topic the service publishes.
std::vector<std::string> service_publications() {
  std::vector<std::string> out{std::string(topics::kV2ReplyPrefix) + "any-id",
                               std::string(topics::kV2EventPrefix) + "identified",
                               std::string(topics::kConnected),
                               std::string(topics::kDisconnected),
                               std::string(topics::kTouched),
                               std::string(topics::kIdentified),
                               std::string(topics::kUnidentified),
                               std::string(topics::kPcbControl)};
  for (const char* step : {"1", "2", "3"}) out.push_back(std::string(topics::kEnrollStepPrefix) + step);
  for (const auto& row : topics::kLegacy)
    for (auto topic : {row.started, row.success, row.failure})
      if (!topic.empty()) out.emplace_back(topic);
  return out;
}

TEST(AccessList, EachRoleMayDoExactlyWhatTheServiceAndItsClientsNeed) {
  auto list = read_access_list(source_dir() + "/deploy/mosquitto.acl");
  ASSERT_EQ(list.count("corva-whorlnode"), 1u);
  ASSERT_EQ(list.count("controller"), 1u);
  ASSERT_EQ(list.count("display"), 1u);
  const auto& service = list["corva-whorlnode"];
  const auto& controller = list["controller"];
  const auto& display = list["display"];

  for (const auto& topic : request_topics()) {
    EXPECT_TRUE(allowed(service.read, topic)) << "the service may not read " << topic;
    EXPECT_TRUE(allowed(controller.write, topic)) << "a controller may not publish " << topic;
    EXPECT_FALSE(allowed(display.write, topic)) << "a display may publish " << topic;
  }
  for (const auto& topic : service_publications()) {
    EXPECT_TRUE(allowed(service.write, topic)) << "the service may not publish " << topic;
    EXPECT_FALSE(allowed(display.write, topic)) << "a display may publish " << topic;
  }
  const std::string event = std::string(topics::kV2EventPrefix) + "identified";
  EXPECT_TRUE(allowed(display.read, event));
  EXPECT_TRUE(allowed(controller.read, event));
  EXPECT_TRUE(allowed(controller.read, std::string(topics::kV2ReplyPrefix) + "any-id"));
  // A display reads events only: no replies, no requests.
  EXPECT_FALSE(allowed(display.read, std::string(topics::kV2ReplyPrefix) + "any-id"));
  EXPECT_FALSE(allowed(display.read, std::string(topics::kV2RequestPrefix) + "any-id"));
}

// --- a site of many doors -------------------------------------------------------

// Whether `user` may read (or write) `topic` by `list`: a deny line of its own
// first, then its own grants and the patterns.
bool may(const std::map<std::string, Grants>& list, const std::string& user, const std::string& topic, bool write) {
  const Grants own = list.count(user) ? list.at(user) : Grants{};
  if (allowed(own.deny, topic)) return false;
  if (allowed(write ? own.write : own.read, topic)) return true;
  if (!list.count(kPatterns)) return false;
  std::vector<std::string> patterns;
  for (auto filter : write ? list.at(kPatterns).write : list.at(kPatterns).read) {
    for (std::size_t at; (at = filter.find("%u")) != std::string::npos;) filter.replace(at, 2, user);
    patterns.push_back(filter);
  }
  return allowed(patterns, topic);
}

// A topic that a filter matches: each wildcard level made a plain one.
std::string some_topic(const std::string& filter) {
  std::string out;
  for (std::size_t start = 0;;) {
    const auto end = std::min(filter.find('/', start), filter.size());
    const auto level = filter.substr(start, end - start);
    out += (level == "+" || level == "#") ? "any" : level;
    if (end == filter.size()) return out;
    out += '/';
    start = end + 1;
  }
}

// Where a door's topic is on the central broker: under site/<door>/, without
// the leading slash of the service's own topics.
std::string at_door(const std::string& door, const std::string& topic) {
  return "site/" + door + "/" + (topic.starts_with('/') ? topic.substr(1) : topic);
}

// The "topic PATTERN DIRECTION QOS LOCAL-PREFIX REMOTE-PREFIX" lines of a bridge.
struct BridgedTopic {
  std::string pattern, direction, local_prefix, remote_prefix;
};

std::vector<BridgedTopic> read_bridge_topics(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<BridgedTopic> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword, qos;
    BridgedTopic t;
    words >> keyword;
    if (keyword != "topic") continue;
    words >> t.pattern >> t.direction >> qos >> t.local_prefix >> t.remote_prefix;
    for (auto* prefix : {&t.local_prefix, &t.remote_prefix})
      if (*prefix == "\"\"") prefix->clear();
    out.push_back(t);
  }
  return out;
}

// Where the bridge carries a topic of the door's broker on the central one,
// coming in (a request) or going out (what the service publishes); none when
// it does not carry it that way.
std::optional<std::string> carried(const std::vector<BridgedTopic>& lines, const std::string& topic, bool inbound) {
  for (const auto& l : lines) {
    if (l.direction != "both" && l.direction != (inbound ? "in" : "out")) continue;
    if (!topic.starts_with(l.local_prefix)) continue;
    const std::string rest = topic.substr(l.local_prefix.size());
    if (matches(l.pattern, rest)) return l.remote_prefix + rest;
  }
  return std::nullopt;
}

// A topic the bridge does not carry never reaches the site's controllers,
// whatever the access lists say.
TEST(SiteBridge, CarriesEveryTopicOfTheServiceUnderTheDoorsPrefix) {
  const auto lines = read_bridge_topics(source_dir() + "/deploy/site-door-bridge.conf");
  ASSERT_FALSE(lines.empty());
  const auto bridge = read_access_list(source_dir() + "/deploy/mosquitto.acl")["whorlnode-bridge"];
  for (const auto& topic : request_topics()) {
    EXPECT_EQ(carried(lines, topic, true), at_door("DOOR", topic)) << topic;
    EXPECT_TRUE(allowed(bridge.write, topic)) << "the bridge role may not publish " << topic;
  }
  for (const auto& topic : service_publications()) {
    EXPECT_EQ(carried(lines, topic, false), at_door("DOOR", topic)) << topic;
    EXPECT_TRUE(allowed(bridge.read, topic)) << "the bridge role may not read " << topic;
  }
  // The controller board's commands come only from its own door.
  EXPECT_EQ(carried(lines, std::string(topics::kPcbControl), true), std::nullopt);
}

TEST(SiteCentralAccessList, EachRoleMayDoAtEveryDoorWhatItMayDoAtADoorsOwnBroker) {
  auto door_list = read_access_list(source_dir() + "/deploy/mosquitto.acl");
  const auto central = read_access_list(source_dir() + "/deploy/site-central.acl");
  for (const std::string role : {"controller", "display"}) {
    SCOPED_TRACE(role);
    ASSERT_EQ(door_list.count(role), 1u);
    const auto& local = door_list[role];
    for (const char* door : {"door-1", "door-7"}) {
      for (const auto& filter : local.read) EXPECT_TRUE(may(central, role, at_door(door, some_topic(filter)), false)) << filter;
      for (const auto& filter : local.write) EXPECT_TRUE(may(central, role, at_door(door, some_topic(filter)), true)) << filter;
      EXPECT_TRUE(may(central, role, at_door(door, "bridge/state"), false));
      EXPECT_FALSE(may(central, role, at_door(door, "bridge/state"), true));
    }
    // Nothing more than there, but the bridge states.
    const auto& site_wide = central.at(role);
    for (const auto* grants : {&site_wide.read, &site_wide.write}) {
      for (const auto& filter : *grants) {
        if (filter == "site/+/bridge/state") continue;
        ASSERT_TRUE(filter.starts_with("site/+/")) << filter;
        std::string topic = filter.substr(std::string("site/+/").size());
        if (topic.starts_with("whorlnode/")) topic = "/" + topic;
        EXPECT_TRUE(allowed(grants == &site_wide.read ? local.read : local.write, some_topic(topic))) << filter;
      }
    }
    // The pattern of the doors holds for a role too: denied, or it could pose as a door.
    EXPECT_FALSE(may(central, role, at_door(role, "bridge/state"), true));
    EXPECT_FALSE(may(central, role, at_door(role, "whorlnode/v2/reply/any"), true));
  }
  // A door's account: everything under its own prefix, nothing under another's.
  for (const auto& [door, other] : std::vector<std::pair<std::string, std::string>>{{"door-1", "door-7"}, {"door-7", "door-1"}}) {
    std::vector<std::string> all = request_topics();
    for (const auto& topic : service_publications()) all.push_back(topic);
    all.push_back("bridge/state");
    for (const auto& topic : all) {
      for (const bool write : {false, true}) {
        EXPECT_TRUE(may(central, door, at_door(door, topic), write)) << door << " " << topic;
        EXPECT_FALSE(may(central, door, at_door(other, topic), write)) << door << " " << at_door(other, topic);
      }
    }
  }
}

}  // namespace
}  // namespace whorlnode::testing
