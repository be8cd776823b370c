/*
 * Sorts a publication by its topic into the v2 half, the legacy half or Ignored, with the size
 * check placed in front of the decoding. The route helpers work from the topic alone, so a refused
 * request can still be answered without its payload being read.
 */
#include "mqtt/codec.hpp"

#include <fmt/format.h>

namespace whorlnode::mqtt {

Inbound decode(std::string_view topic, std::string_view payload) {
  if (topics::is_v2_request(topic)) return decode_v2(topics::v2_request_id(topic), payload);
  if (const auto* row = topics::find_legacy(topic)) return decode_legacy(*row, payload);
  return inbound::Ignored{};
}

// The limit applies to the whole packet as computed from topic, payload and QoS, not to the
// payload alone. A packet of exactly kMaxPacketSize is still decoded.
Inbound decode_publication(std::string_view topic, std::string_view payload, int qos) {
  auto size = publish_packet_size(topic, payload.size(), qos);
  return size > kMaxPacketSize ? refuse_oversized(topic, size) : decode(topic, payload);
}

std::optional<ReplyRoute> request_route(std::string_view topic) {
  if (topics::is_v2_request(topic)) return route::V2{std::string(topics::v2_request_id(topic))};
  const auto* row = topics::find_legacy(topic);
  if (row && !topics::for_session(row->asks)) return route::Legacy{std::string(topic)};
  return std::nullopt;
}

Inbound refuse_oversized(std::string_view topic, std::size_t packet_size) {
  auto reason = fmt::format("payload too large: publication of {} bytes exceeds the limit of {} bytes", packet_size,
                            kMaxPacketSize);
  if (topics::is_v2_request(topic))
    return inbound::Invalid{route::V2{std::string(topics::v2_request_id(topic))}, std::move(reason)};
  // Unlike request_route, this gives the session topics a route too.
  if (topics::find_legacy(topic)) return inbound::Invalid{route::Legacy{std::string(topic)}, std::move(reason)};
  return inbound::Ignored{};
}

std::string debug_string(const ReplyRoute& r) {
  if (auto* v2 = std::get_if<route::V2>(&r)) return fmt::format("V2 {{ id: \"{}\" }}", v2->id);
  return fmt::format("Legacy {{ topic: \"{}\" }}", std::get<route::Legacy>(r).topic);
}

}  // namespace whorlnode::mqtt
