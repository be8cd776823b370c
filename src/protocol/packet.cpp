/*
 * Builds and parses the reader's packets, with every number little-endian and a byte-sum checksum
 * in the last two bytes. Commands and responses share one 12-byte layout, so encode_packet and
 * check_packet serve both directions; data packets have their own start codes and a payload of
 * variable length. Decoders test start codes first, then the checksum, and read the fields after
 * that, reporting the first mismatch as a ProtocolError. The device id is handed back to the
 * caller without being compared. NACK parameters are translated separately by NackCode, after a
 * response has been decoded.
 */
#include "protocol/packet.hpp"

#include <fmt/format.h>

namespace whorlnode::protocol {
namespace {

// The named NACK parameters are contiguous: 0x1001 to 0x1012 is 18 values, matching the first 18
// members of NackCode::Kind and the 18 names below.
constexpr std::uint16_t kNackFirst = 0x1001;
constexpr std::uint16_t kNackLast = 0x1012;

// Indexed by NackCode::Kind, so the order must stay that of the enum. DuplicatedId and Other have
// no entry and must be handled before indexing.
constexpr std::string_view kNackNames[] = {
    "Timeout",   "InvalidBaudrate", "InvalidPos",   "IsNotUsed",      "IsAlreadyUsed",
    "CommErr",   "VerifyFailed",    "IdentifyFailed", "DbIsFull",     "DbIsEmpty",
    "TurnErr",   "BadFinger",       "EnrollFailed", "IsNotSupported", "DevErr",
    "CaptureCanceled", "InvalidParam", "FingerIsNotPressed",
};

// Neither reader checks bounds; the caller makes sure that the bytes from `at` on exist.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened to unsigned before shifting, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Layout: start codes at 0, device id at 2, parameter at 4, code at 8, checksum at 10. Open (0x01)
// with parameter 0 for device 1 begins 55 AA 01 00, then four zeros, then 01 00; these sum to
// 0x101, so the packet ends 01 01.
std::array<std::uint8_t, kPacketLen> encode_packet(std::uint16_t code, std::uint32_t parameter,
                                                   std::uint16_t device_id) {
  std::array<std::uint8_t, kPacketLen> p{};
  p[0] = 0x55;
  p[1] = 0xAA;
  put16(&p[2], device_id);
  put32(&p[4], parameter);
  put16(&p[8], code);
  // Must come last, as it sums the ten bytes written above.
  put16(&p[10], checksum16(std::span(p).first(10)));
  return p;
}

// Start codes and checksum of a 12-byte packet, in the order the reader checks them.
std::expected<void, ProtocolError> check_packet(std::span<const std::uint8_t, kPacketLen> f) {
  if (f[0] != 0x55) return std::unexpected(ProtocolError{ProtocolError::Kind::BadStartCode, 0, 0x55, f[0]});
  if (f[1] != 0xAA) return std::unexpected(ProtocolError{ProtocolError::Kind::BadStartCode, 1, 0xAA, f[1]});
  auto sum = checksum16(f.first(10));
  auto got = le16(f, 10);
  if (sum != got) return std::unexpected(ProtocolError{ProtocolError::Kind::ChecksumMismatch, 0, sum, got});
  return {};
}

}  // namespace

std::string_view command_name(DeviceCommand c) {
  // There is no default case: a value without a case falls out of the switch to "Unknown", which
  // command_from_code relies on.
  switch (c) {
    case DeviceCommand::Open: return "Open";
    case DeviceCommand::Close: return "Close";
    case DeviceCommand::UsbInternalCheck: return "UsbInternalCheck";
    case DeviceCommand::ChangeBaudrate: return "ChangeBaudrate";
    case DeviceCommand::ModuleInfo: return "ModuleInfo";
    case DeviceCommand::CmosLed: return "CmosLed";
    case DeviceCommand::EnrollCount: return "EnrollCount";
    case DeviceCommand::CheckEnrolled: return "CheckEnrolled";
    case DeviceCommand::EnrollStart: return "EnrollStart";
    case DeviceCommand::Enroll1: return "Enroll1";
    case DeviceCommand::Enroll2: return "Enroll2";
    case DeviceCommand::Enroll3: return "Enroll3";
    case DeviceCommand::IsPressFinger: return "IsPressFinger";
    case DeviceCommand::DeleteId: return "DeleteId";
    case DeviceCommand::DeleteAll: return "DeleteAll";
    case DeviceCommand::Verify: return "Verify";
    case DeviceCommand::Identify: return "Identify";
    case DeviceCommand::VerifyTemplate: return "VerifyTemplate";
    case DeviceCommand::IdentifyTemplate: return "IdentifyTemplate";
    case DeviceCommand::Capture: return "Capture";
    case DeviceCommand::MakeTemplate: return "MakeTemplate";
    case DeviceCommand::GetImage: return "GetImage";
    case DeviceCommand::GetRawImage: return "GetRawImage";
    case DeviceCommand::GetTemplate: return "GetTemplate";
    case DeviceCommand::SetTemplate: return "SetTemplate";
    case DeviceCommand::GetDatabaseStart: return "GetDatabaseStart";
    case DeviceCommand::GetDatabaseEnd: return "GetDatabaseEnd";
    case DeviceCommand::FwUpdate: return "FwUpdate";
    case DeviceCommand::IsoUpdate: return "IsoUpdate";
    case DeviceCommand::FakeDetector: return "FakeDetector";
    case DeviceCommand::SetSecurityLevel: return "SetSecurityLevel";
    case DeviceCommand::GetSecurityLevel: return "GetSecurityLevel";
    case DeviceCommand::IdentifyTemplate2: return "IdentifyTemplate2";
    case DeviceCommand::StandbyMode: return "StandbyMode";
  }
  return "Unknown";
}

std::optional<DeviceCommand> command_from_code(std::uint16_t code) {
  // The enum has a fixed 16-bit underlying type, so casting an unlisted code is well defined. A
  // new command needs its case in command_name, or it is refused here.
  auto c = static_cast<DeviceCommand>(code);
  if (command_name(c) == "Unknown") return std::nullopt;
  return c;
}

std::string_view response_code_name(ResponseCode code) {
  return code == ResponseCode::Ack ? "Ack" : "Nack";
}

NackCode NackCode::from_parameter(std::uint32_t p) {
  // The enum value is the distance from the first code: 0x1008 - 0x1001 = 7, IdentifyFailed. The
  // raw parameter is kept in `value` for named codes too, and equality compares it along with the
  // kind.
  if (p >= kNackFirst && p <= kNackLast) return NackCode{static_cast<Kind>(p - kNackFirst), p};
  // A parameter below the slot count is no error code but the slot where the finger is already
  // stored.
  if (p < kSlotCount) return NackCode{Kind::DuplicatedId, p};
  return NackCode{Kind::Other, p};
}

std::uint32_t NackCode::to_parameter() const {
  // These two kinds exist only through their value; a named kind is computed from its position, so
  // it needs no value set.
  if (kind == Kind::DuplicatedId || kind == Kind::Other) return value;
  return kNackFirst + static_cast<std::uint32_t>(kind);
}

std::string NackCode::to_string() const {
  if (kind == Kind::DuplicatedId) return fmt::format("DuplicatedId({})", value);
  if (kind == Kind::Other) return fmt::format("Other({})", value);
  return std::string(kNackNames[static_cast<std::size_t>(kind)]);
}

std::string ProtocolError::message() const {
  switch (kind) {
    case Kind::ShortPacket:
      return fmt::format("short packet: expected at least {} bytes, got {}", expected, got);
    case Kind::BadStartCode:
      return fmt::format("bad start code at offset {}: expected 0x{:02X}, got 0x{:02X}", offset, expected, got);
    case Kind::ChecksumMismatch:
      return fmt::format("checksum mismatch: expected 0x{:04X}, got 0x{:04X}", expected, got);
    case Kind::UnknownResponseCode:
      return fmt::format("unknown response code: 0x{:04X}", got);
  }
  // Reached only by a kind outside the enum.
  return "protocol error";
}

std::uint16_t checksum16(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (auto b : bytes) sum += b;
  // Keeps the low 16 bits. Ten header bytes add up to 2550 at most, but the 502 summed bytes of a
  // template frame can reach 128010 and wrap.
  return static_cast<std::uint16_t>(sum);
}

std::array<std::uint8_t, kPacketLen> encode_command(DeviceCommand command, std::uint32_t parameter) {
  return encode_packet(static_cast<std::uint16_t>(command), parameter, kDeviceId);
}

std::array<std::uint8_t, kPacketLen> encode_response(ResponseCode code, std::uint32_t parameter,
                                                     std::uint16_t device_id) {
  return encode_packet(static_cast<std::uint16_t>(code), parameter, device_id);
}

std::expected<DeviceResponse, ProtocolError> decode_response(std::span<const std::uint8_t, kPacketLen> f) {
  if (auto ok = check_packet(f); !ok) return std::unexpected(ok.error());
  auto code = le16(f, 8);
  // 0x30 is Ack and 0x31 is Nack; testing here keeps the cast below within the enum. The refused
  // code travels in `got`.
  if (code != 0x30 && code != 0x31)
    return std::unexpected(ProtocolError{ProtocolError::Kind::UnknownResponseCode, 0, 0, code});
  return DeviceResponse{le32(f, 4), static_cast<ResponseCode>(code), le16(f, 2)};
}

std::expected<CommandPacket, ProtocolError> decode_command(std::span<const std::uint8_t, kPacketLen> f) {
  if (auto ok = check_packet(f); !ok) return std::unexpected(ok.error());
  // The code stays a raw number so that an unknown command still decodes; command_from_code tells
  // whether it is known.
  return CommandPacket{le16(f, 8), le32(f, 4), le16(f, 2)};
}

Bytes encode_data(std::span<const std::uint8_t> payload, std::uint16_t device_id) {
  // Two start codes, two id bytes and two checksum bytes make up the overhead of 6. An empty
  // payload gives a valid 6-byte packet.
  Bytes out(payload.size() + kDataOverhead);
  out[0] = 0x5A;
  out[1] = 0xA5;
  put16(&out[2], device_id);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  put16(&out[4 + payload.size()], checksum16(std::span(out).first(4 + payload.size())));
  return out;
}

std::expected<std::pair<std::uint16_t, Bytes>, ProtocolError> decode_data(std::span<const std::uint8_t> f) {
  const auto len = f.size();
  // Has to precede the reads below: with fewer than 6 bytes, the fixed offsets and len - 2 could
  // fall outside the frame.
  if (len < kDataOverhead)
    return std::unexpected(ProtocolError{ProtocolError::Kind::ShortPacket, 0, kDataOverhead,
                                         static_cast<std::uint32_t>(len)});
  if (f[0] != 0x5A) return std::unexpected(ProtocolError{ProtocolError::Kind::BadStartCode, 0, 0x5A, f[0]});
  if (f[1] != 0xA5) return std::unexpected(ProtocolError{ProtocolError::Kind::BadStartCode, 1, 0xA5, f[1]});
  // The checksum covers everything before itself, start codes and device id included.
  auto sum = checksum16(f.first(len - 2));
  auto got = le16(f, len - 2);
  if (sum != got) return std::unexpected(ProtocolError{ProtocolError::Kind::ChecksumMismatch, 0, sum, got});
  return std::pair{le16(f, 2), Bytes(f.begin() + 4, f.end() - 2)};
}

}  // namespace whorlnode::protocol
