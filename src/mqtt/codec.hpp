#pragma once
// The MQTT side's message model and the decoding of incoming publications:
// the v2 JSON request envelope (codec_v2.cpp) and the older plain topics
// (codec_legacy.cpp, read off the topic table).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dispatcher/messages.hpp"
#include "mqtt/publication.hpp"
#include "mqtt/topics.hpp"

namespace whorlnode::mqtt {

// Where the answer to a request goes.
namespace route {
struct V2 {
  std::string id;  // answers go to "/whorlnode/v2/reply/" + id
  bool operator==(const V2&) const = default;
};
struct Legacy {
  std::string topic;  // the legacy request topic; answers go to its result topics
  bool operator==(const Legacy&) const = default;
};
}  // namespace route
using ReplyRoute = std::variant<route::V2, route::Legacy>;

// The codec's verdict on one incoming publication.
namespace inbound {
struct Dispatch {
  dispatcher::Request request;
  ReplyRoute route;
};
struct Enable {};
struct Disable {};
struct Enroll {
  dispatcher::Request request;  // EnrollUser or EnrollByBadge
  ReplyRoute route;
};
// The v2 "status" command: answered from the status board by the MQTT side
// itself, never queued for the dispatcher.
struct Status {
  route::V2 route;
};
struct Ignored {};
struct Invalid {
  ReplyRoute route;
  std::string reason;
};
}  // namespace inbound
using Inbound = std::variant<inbound::Dispatch, inbound::Enable, inbound::Disable, inbound::Enroll,
                             inbound::Status, inbound::Ignored, inbound::Invalid>;

// Why a v2 request was rejected; its text becomes the reason of the Invalid verdict.
struct CodecError {
  enum class Kind : std::uint8_t { InvalidJson, Malformed, SlotOutOfRange };
  Kind kind = Kind::Malformed;
  std::string description;   // InvalidJson, Malformed
  std::uint32_t position = 0;  // SlotOutOfRange

  std::string message() const;
};

// How many requests may wait for the reader at once, and as many session
// commands for the session task. Each holds its request (up to a packet) until
// it is served, and an identification may hold the reader for 15 s: without a
// bound a client publishing faster than the reader serves grows the service's
// memory without end. No real client comes near it.
inline constexpr std::size_t kMaxWaitingRequests = 1000;

// The verdict on one publication: a v2 request, a legacy topic of the table,
// or Ignored.
Inbound decode(std::string_view topic, std::string_view payload);

// The two halves of decode. The v2 half takes the id (the topic's last level);
// the legacy half takes the row of the topic.
Inbound decode_v2(std::string_view id, std::string_view payload);
Inbound decode_legacy(const topics::LegacyTopic& row, std::string_view payload);

// The verdict on a publication as it arrived: refused for its size when the
// packet that carried it exceeds kMaxPacketSize, otherwise decoded.
Inbound decode_publication(std::string_view topic, std::string_view payload, int qos);

// The reply route of a topic whose publications become dispatcher requests:
// every v2 request topic and the legacy topics that do not go to the session
// task. None for the session topics and unhandled topics.
std::optional<ReplyRoute> request_route(std::string_view topic);

// The verdict for a publication refused for its size before decoding: the
// route its topic would have taken with the size as the reason, or Ignored
// for a topic the service does not handle.
Inbound refuse_oversized(std::string_view topic, std::size_t packet_size);

// The debug names used in log fields.
std::string debug_string(const ReplyRoute& route);

}  // namespace whorlnode::mqtt
