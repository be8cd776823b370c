#pragma once
// The reader's fixed-frame byte protocol: 12-byte command and response
// packets, data packets of known length, command codes and NACK meanings.
// Pure data handling; the serial transport does the I/O.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/common_types.hpp"

namespace whorlnode::protocol {

inline constexpr std::size_t kPacketLen = 12;
inline constexpr std::size_t kDataOverhead = 6;
inline constexpr std::size_t kTemplateFrameLen = kTemplateLen + kDataOverhead;  // 504
inline constexpr std::uint16_t kDeviceId = 1;

enum class DeviceCommand : std::uint16_t {
  Open = 0x01,
  Close = 0x02,
  UsbInternalCheck = 0x03,
  ChangeBaudrate = 0x04,
  ModuleInfo = 0x06,
  CmosLed = 0x12,
  EnrollCount = 0x20,
  CheckEnrolled = 0x21,
  EnrollStart = 0x22,
  Enroll1 = 0x23,
  Enroll2 = 0x24,
  Enroll3 = 0x25,
  IsPressFinger = 0x26,
  DeleteId = 0x40,
  DeleteAll = 0x41,
  Verify = 0x50,
  Identify = 0x51,
  VerifyTemplate = 0x52,
  IdentifyTemplate = 0x53,
  Capture = 0x60,
  MakeTemplate = 0x61,
  GetImage = 0x62,
  GetRawImage = 0x63,
  GetTemplate = 0x70,
  SetTemplate = 0x71,
  GetDatabaseStart = 0x72,
  GetDatabaseEnd = 0x73,
  FwUpdate = 0x80,
  IsoUpdate = 0x81,
  FakeDetector = 0x91,
  SetSecurityLevel = 0xF0,
  GetSecurityLevel = 0xF1,
  IdentifyTemplate2 = 0xF4,
  StandbyMode = 0xF9,
};

std::string_view command_name(DeviceCommand command);
// The command with this code, if the code is one of the 34 known ones.
std::optional<DeviceCommand> command_from_code(std::uint16_t code);

enum class ResponseCode : std::uint16_t { Ack = 0x30, Nack = 0x31 };
std::string_view response_code_name(ResponseCode code);

struct DeviceResponse {
  std::uint32_t parameter = 0;
  ResponseCode code = ResponseCode::Ack;
  std::uint16_t device_id = 0;
};

// The meaning of a NACK parameter.
struct NackCode {
  enum class Kind : std::uint8_t {
    Timeout,
    InvalidBaudrate,
    InvalidPos,
    IsNotUsed,
    IsAlreadyUsed,
    CommErr,
    VerifyFailed,
    IdentifyFailed,
    DbIsFull,
    DbIsEmpty,
    TurnErr,
    BadFinger,
    EnrollFailed,
    IsNotSupported,
    DevErr,
    CaptureCanceled,
    InvalidParam,
    FingerIsNotPressed,
    DuplicatedId,  // value: the slot that already holds the finger
    Other,         // value: the raw parameter
  };
  Kind kind = Kind::Other;
  std::uint32_t value = 0;

  static NackCode from_parameter(std::uint32_t parameter);
  // The parameter a reader sends for this code (inverse of from_parameter).
  std::uint32_t to_parameter() const;
  // "IdentifyFailed", "DuplicatedId(12)", "Other(4115)".
  std::string to_string() const;
  bool operator==(const NackCode&) const = default;
};

struct ProtocolError {
  enum class Kind : std::uint8_t { ShortPacket, BadStartCode, ChecksumMismatch, UnknownResponseCode };
  Kind kind = Kind::ShortPacket;
  // ShortPacket: expected/got counts. BadStartCode: offset, expected/got bytes.
  // ChecksumMismatch: expected (computed)/got (received). UnknownResponseCode: got = code.
  std::size_t offset = 0;
  std::uint32_t expected = 0;
  std::uint32_t got = 0;

  std::string message() const;
  bool operator==(const ProtocolError&) const = default;
};

// Wrapping 16-bit sum of the bytes.
std::uint16_t checksum16(std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, kPacketLen> encode_command(DeviceCommand command, std::uint32_t parameter);
// A response packet (used by the reader simulator and by tests).
std::array<std::uint8_t, kPacketLen> encode_response(ResponseCode code, std::uint32_t parameter,
                                                     std::uint16_t device_id = kDeviceId);
std::expected<DeviceResponse, ProtocolError> decode_response(std::span<const std::uint8_t, kPacketLen> frame);

Bytes encode_data(std::span<const std::uint8_t> payload, std::uint16_t device_id = kDeviceId);
// The device id and the payload of a whole received data packet.
std::expected<std::pair<std::uint16_t, Bytes>, ProtocolError> decode_data(std::span<const std::uint8_t> frame);

// Decodes a command packet the way the reader does (used by the simulator):
// same start codes and checksum as a response, any command code.
struct CommandPacket {
  std::uint16_t code = 0;
  std::uint32_t parameter = 0;
  std::uint16_t device_id = 0;
};
std::expected<CommandPacket, ProtocolError> decode_command(std::span<const std::uint8_t, kPacketLen> frame);

}  // namespace whorlnode::protocol
