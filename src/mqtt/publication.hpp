#pragma once
// One outgoing MQTT message, and the size of the packet that carries one.

#include <cstddef>
#include <string>
#include <string_view>

namespace whorlnode::mqtt {

// One outgoing message. The payload is raw bytes held in a string.
struct Publication {
  std::string topic;
  std::string payload;
  bool operator==(const Publication&) const = default;
};

// The largest MQTT packet the service accepts or sends, in bytes.
inline constexpr std::size_t kMaxPacketSize = 10240;

// The size of the MQTT 3.1.1 PUBLISH packet that carries this topic and
// payload: fixed header, remaining length, topic, packet id (QoS > 0), payload.
constexpr std::size_t publish_packet_size(std::string_view topic, std::size_t payload_size, int qos) {
  std::size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload_size;
  std::size_t length_bytes = 1;
  for (std::size_t r = remaining; r >= 128; r /= 128) ++length_bytes;
  return 1 + length_bytes + remaining;
}

}  // namespace whorlnode::mqtt
