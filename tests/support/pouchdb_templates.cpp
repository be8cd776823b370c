/*
 * Builds test data from the inside out: sample_template() computes bytes from a seed,
 * data_packet() puts a header and a checksum around them, and pickle_of() wraps the packet as a
 * pickled dict, which b64() can turn into text.
 */
#include "support/pouchdb_templates.hpp"

#include "support/encoding.hpp"

namespace whorlnode::testing {
namespace {

void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int k = 0; k < width; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

}  // namespace

Bytes sample_template(std::uint8_t seed) {
  Bytes out(kTemplateLen);
  // As 31 is odd, two different seeds differ at every index; seed 1 at i = 8 gives 31 + 56 + 1 =
  // 88.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 3));
  return out;
}

Bytes data_packet(const Bytes& template_bytes) {
  Bytes p = {0x5A, 0xA5, 0x01, 0x00};
  p.insert(p.end(), template_bytes.begin(), template_bytes.end());
  std::uint16_t sum = 0;
  // Wraps modulo 65536, since 502 bytes can add up to 128010.
  for (auto b : p) sum = static_cast<std::uint16_t>(sum + b);
  put_le(p, sum, 2);
  return p;
}

Bytes pickle_of(const Bytes& packet, PickleOpcode opcode) {
  Bytes body;
  // EMPTY_DICT, MEMOIZE, SHORT_BINUNICODE "template", MEMOIZE
  body.insert(body.end(), {0x7D, 0x94, 0x8C, 0x08});
  for (char c : std::string("template")) body.push_back(static_cast<std::uint8_t>(c));
  body.push_back(0x94);
  body.push_back(static_cast<std::uint8_t>(opcode));
  put_le(body, packet.size(), opcode == PickleOpcode::BinBytes ? 4 : 8);
  body.insert(body.end(), packet.begin(), packet.end());
  body.insert(body.end(), {0x94, 0x73, 0x2E});  // MEMOIZE, SETITEM, STOP

  Bytes out = {0x80, static_cast<std::uint8_t>(opcode == PickleOpcode::BinBytes ? 4 : 5), 0x95};  // PROTO, FRAME
  // The frame length counts only the bytes after it, so `body` must be finished first.
  put_le(out, body.size(), 8);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string b64(const Bytes& bytes) { return support::base64_encode(bytes); }

}  // namespace whorlnode::testing
