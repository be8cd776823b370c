#pragma once
// The MQTT side's message model and the decoding of incoming publications:
// the v2 JSON request envelope and the older plain topics.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dispatcher/messages.hpp"

namespace whorlnode::mqtt {

namespace topics {
inline constexpr std::string_view kV2RequestPrefix = "/whorlnode/v2/request/";
inline constexpr std::string_view kV2RequestFilter = "/whorlnode/v2/request/+";
inline constexpr std::string_view kV2ReplyPrefix = "/whorlnode/v2/reply/";
inline constexpr std::string_view kV2EventPrefix = "/whorlnode/v2/event/";

inline constexpr std::string_view kPing = "/whorlnode/ping";
inline constexpr std::string_view kEnable = "/whorlnode/enable";
inline constexpr std::string_view kDisable = "/whorlnode/disable";
inline constexpr std::string_view kEnroll = "/whorlnode/enroll";
inline constexpr std::string_view kCancelEnroll = "/whorlnode/cancel_enroll";
inline constexpr std::string_view kDeleteAll = "/whorlnode/delete/all";
inline constexpr std::string_view kDeleteOne = "/whorlnode/delete/one";
inline constexpr std::string_view kAddData = "/whorlnode/add_data";
inline constexpr std::string_view kVerifyUser = "/whorlnode/verify_user";

inline constexpr std::string_view kDisconnected = "/whorlnode/disconnected";
inline constexpr std::string_view kConnected = "/whorlnode/connected";
inline constexpr std::string_view kDataSync = "/whorlnode/data_sync";
inline constexpr std::string_view kPcbControl = "pcb-control";
}  // namespace topics

// One outgoing message. The payload is raw bytes held in a string.
struct Publication {
  std::string topic;
  std::string payload;
  bool operator==(const Publication&) const = default;
};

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

// The largest MQTT packet the service accepts or sends, in bytes.
inline constexpr std::size_t kMaxPacketSize = 10240;

// How many requests may wait for the reader at once, and as many session
// commands for the session task. Each holds its request (up to a packet) until
// it is served, and an identification may hold the reader for 15 s: without a
// bound a client publishing faster than the reader serves grows the service's
// memory without end. No real client comes near it.
inline constexpr std::size_t kMaxWaitingRequests = 1000;

// The size of the MQTT 3.1.1 PUBLISH packet that carries this topic and
// payload: fixed header, remaining length, topic, packet id (QoS > 0), payload.
std::size_t publish_packet_size(std::string_view topic, std::size_t payload_size, int qos);

Inbound decode(std::string_view topic, std::string_view payload);

// The verdict on a publication as it arrived: refused for its size when the
// packet that carried it exceeds kMaxPacketSize, otherwise decoded.
Inbound decode_publication(std::string_view topic, std::string_view payload, int qos);

// The reply route of a topic whose publications become dispatcher requests:
// every v2 request topic and the legacy ping, delete, add_data and
// verify_user topics. None for the session topics and unhandled topics.
std::optional<ReplyRoute> request_route(std::string_view topic);

// Whether a retained publication on this topic is acted on. The broker hands
// a retained message to every new subscription, that is at every start of the
// service, so only what is harmless to repeat is honoured: switching
// identification on or off (a controller may retain "enable" on purpose) and
// the sign of life. Deletes, enrollment, reconcile, verify and every v2
// request are never replayed: one retained delete-all would otherwise wipe
// the reader at every restart.
bool honours_retained(std::string_view topic);

// The verdict for a publication refused for its size before decoding: the
// route its topic would have taken with the size as the reason, or Ignored
// for a topic the service does not handle.
Inbound refuse_oversized(std::string_view topic, std::size_t packet_size);

// The debug names used in log fields.
std::string debug_string(const ReplyRoute& route);

}  // namespace whorlnode::mqtt
