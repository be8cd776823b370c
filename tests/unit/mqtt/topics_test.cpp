// The topic table against what the service does with each topic: a row must
// be decoded along the path it names, and no topic the service publishes may
// come back to it through its own subscriptions.

#include "mqtt/topics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/codec.hpp"

namespace whorlnode::mqtt {
namespace {

using topics::Asks;
using topics::Carries;

// A payload that fits what a row says its topic carries.
std::string fitting_payload(Carries carries) {
  switch (carries) {
    case Carries::Nothing: return "";
    case Carries::EnrollObject:
    case Carries::VerifyObject: return R"({"user":"u1"})";
    case Carries::Slot: return "7";
  }
  return "";
}

TEST(TopicTable, EveryRowIsDecodedAlongItsPath) {
  for (const auto& row : topics::kLegacy) {
    SCOPED_TRACE(std::string(row.topic));
    auto in = decode(row.topic, fitting_payload(row.carries));
    const ReplyRoute own = route::Legacy{std::string(row.topic)};
    if (topics::for_session(row.asks)) {
      EXPECT_TRUE(std::holds_alternative<inbound::Enable>(in) || std::holds_alternative<inbound::Disable>(in) ||
                  std::holds_alternative<inbound::Enroll>(in));
      if (auto* enroll = std::get_if<inbound::Enroll>(&in)) {
        EXPECT_EQ(enroll->route, own);
      }
      EXPECT_FALSE(request_route(row.topic));
    } else {
      auto* dispatch = std::get_if<inbound::Dispatch>(&in);
      ASSERT_NE(dispatch, nullptr);
      EXPECT_EQ(dispatch->route, own);
      EXPECT_EQ(request_route(row.topic), own);
    }
    // A payload that is refused is refused under the topic's own route.
    if (row.carries != Carries::Nothing) {
      auto refused = decode(row.topic, "[");
      auto* invalid = std::get_if<inbound::Invalid>(&refused);
      ASSERT_NE(invalid, nullptr);
      EXPECT_EQ(invalid->route, own);
    }
  }
}

// Only what is harmless to repeat at every start is honoured when retained.
TEST(TopicTable, RetainedRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/whorlnode/ping", true},         {"/whorlnode/enable", true},       {"/whorlnode/disable", true},
      {"/whorlnode/cancel_enroll", true}, {"/whorlnode/enroll", false},      {"/whorlnode/delete/all", false},
      {"/whorlnode/delete/one", false},  {"/whorlnode/add_data", false},    {"/whorlnode/verify_user", false},
      {"/whorlnode/v2/request/a1", false}, {"/whorlnode/v2/request/", false}, {"/whorlnode/elsewhere", false},
      {"/whorlnode/ping/", false},
  };
  for (const auto& [topic, honoured] : cases) EXPECT_EQ(topics::honours_retained(topic), honoured) << topic;
}

// Whether an MQTT topic filter ("+" one level, "#" the rest) matches a topic.
bool matches(std::string_view filter, std::string_view topic) {
  while (true) {
    auto f_end = filter.find('/');
    auto t_end = topic.find('/');
    auto f = filter.substr(0, f_end);
    auto t = topic.substr(0, t_end);
    if (f == "#") return true;
    if (f != "+" && f != t) return false;
    if (f_end == std::string_view::npos || t_end == std::string_view::npos) return f_end == t_end;
    filter.remove_prefix(f_end + 1);
    topic.remove_prefix(t_end + 1);
  }
}

TEST(TopicTable, NothingPublishedComesBackThroughTheSubscriptions) {
  std::vector<std::string> published = {
      std::string(topics::kV2ReplyPrefix) + "a1",    std::string(topics::kV2EventPrefix) + "identified",
      std::string(topics::kDisconnected),           std::string(topics::kTouched),
      std::string(topics::kIdentified),             std::string(topics::kUnidentified),
      std::string(topics::kEnrollStepPrefix) + "1", std::string(topics::kPcbControl),
  };
  for (const auto& row : topics::kLegacy) {
    for (auto t : {row.started, row.success, row.failure})
      if (!t.empty()) published.emplace_back(t);
  }
  for (const auto& topic : published) {
    for (auto filter : topics::kSubscriptions) EXPECT_FALSE(matches(filter, topic)) << topic << " matches " << filter;
  }
  // A row named twice would shadow the second.
  for (std::size_t i = 0; i < std::size(topics::kLegacy); ++i) {
    for (std::size_t j = i + 1; j < std::size(topics::kLegacy); ++j)
      EXPECT_NE(topics::kLegacy[i].topic, topics::kLegacy[j].topic);
  }
  EXPECT_TRUE(matches(topics::kV2RequestFilter, "/whorlnode/v2/request/a1"));
}

}  // namespace
}  // namespace whorlnode::mqtt
