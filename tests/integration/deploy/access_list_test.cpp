// The broker's access list in deploy/ against the service's own topic table:
// the broker drops what an account may not do without telling anyone, so a
// topic added to the service but not to the list would fail silently at a
// locked-down site only.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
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
};

// user -> what its "topic read|write|readwrite FILTER" lines allow.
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
    } else if (keyword == "topic") {
      words >> access >> filter;
      if (filter.empty()) filter = access, access = "readwrite";
      if (access == "read" || access == "readwrite") out[user].read.push_back(filter);
      if (access == "write" || access == "readwrite") out[user].write.push_back(filter);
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

}  // namespace
}  // namespace whorlnode::testing
