#pragma once
// Template bytes and legacy pickle streams for template-store tests: the
// reader's 504-byte data packet wrapped the way Python's pickle writes a bytes
// object (BINBYTES, 0x42, 4-byte length) or a bytearray (0x96, 8-byte length).

#include <cstdint>
#include <string>

#include "support/common_types.hpp"

namespace whorlnode::testing {

// 498 bytes derived from `seed`, different for different seeds.
Bytes sample_template(std::uint8_t seed);

// 0x5A 0xA5, device id 1, the template, the 16-bit sum of bytes 0..501 (LE).
Bytes data_packet(const Bytes& template_bytes);

enum class PickleOpcode : std::uint8_t { BinBytes = 0x42, EightByteLength = 0x96 };

// A protocol-4/5 pickle stream of a dict {"template": <packet>} whose packet
// is introduced by `opcode`.
Bytes pickle_of(const Bytes& packet, PickleOpcode opcode);

std::string b64(const Bytes& bytes);

}  // namespace whorlnode::testing
