// One incoming publication as the broker task sees it: the first byte chooses
// the QoS, the topic runs to the first NUL byte (MQTT topics cannot hold one)
// and the payload is the rest. Decoded exactly as the service decodes it,
// then rendered the way replies and log lines render it.

#include "dispatcher/messages.hpp"
#include "fuzz/fuzz_target.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/router.hpp"
#include "support/encoding.hpp"
#include "support/json.hpp"
#include "support/overloaded.hpp"

using namespace whorlnode;
using namespace whorlnode::mqtt;

WHORLNODE_FUZZ_TARGET(mqtt_publication) {
  if (input.empty()) return;
  fuzz::LogDrain drain;
  const int qos = input[0] % 3;
  auto [topic, payload] = fuzz::split_once(fuzz::as_text(input.subspan(1)), '\0');
  Inbound in = decode_publication(topic, payload, qos);
  const bool oversized = publish_packet_size(topic, payload.size(), qos) > kMaxPacketSize;
  std::visit(support::overloaded{
                 [&](const inbound::Dispatch& d) {
                   WHORLNODE_FUZZ_CHECK(!oversized);
                   (void)dispatcher::debug_string(d.request);
                   (void)debug_string(d.route);
                   if (const auto* slot = std::get_if<dispatcher::req::DeleteByPosition>(&d.request))
                     WHORLNODE_FUZZ_CHECK(slot->position < kSlotCount);
                   if (const auto* sync = std::get_if<dispatcher::req::SyncTemplates>(&d.request))
                     for (const auto& e : sync->entries) WHORLNODE_FUZZ_CHECK(e.position < kSlotCount);
                 },
                 [&](const inbound::Enroll& e) {
                   WHORLNODE_FUZZ_CHECK(!oversized);
                   (void)dispatcher::debug_string(e.request);
                 },
                 [&](const inbound::Invalid& i) {
                   WHORLNODE_FUZZ_CHECK(!i.reason.empty());
                   (void)debug_string(i.route);
                   // The reason quotes the payload; the reply must still be JSON.
                   for (const auto& reply : invalid_request_publications(i.route, i.reason)) {
                     WHORLNODE_FUZZ_CHECK(support::is_valid_utf8(reply.payload));
                     WHORLNODE_FUZZ_CHECK(support::parse_json_strict(reply.payload).has_value());
                   }
                 },
                 [](const auto&) {},
             },
             in);
}
