// Frames, codes and error texts of the reader protocol.

#include <array>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "driver/error.hpp"
#include "protocol/packet.hpp"

namespace whorlnode::protocol {
namespace {

using Frame = std::array<std::uint8_t, kPacketLen>;
using PK = ProtocolError::Kind;

// Fills bytes 10 and 11 of a frame, low byte first. Callers list ten bytes, and aggregate
// initialization leaves the last two zero until they are set here. The "ack" frame adds up to
// 0x55+0xAA+0x01+0x07+0x30 = 0x137, so it ends in 0x37, 0x01. The sum comes from checksum16
// itself; the literal frames in the command table are what pin its arithmetic.
Frame with_checksum(Frame f) {
  const auto sum = checksum16(std::span(f).first(10));
  f[10] = static_cast<std::uint8_t>(sum);
  f[11] = static_cast<std::uint8_t>(sum >> 8);
  return f;
}

// Compares whole frames, so field order, byte order and checksum are fixed together. 115200 is
// 0x0001C200 and goes out as 00 C2 01 00; its frame sums to 0x1C7, stored as C7 01. The all-ones
// parameter gives 0x100 + 4*0xFF + 0xF9 = 0x5F5.
TEST(CommandPacket, EncodesLittleEndianWithWrappingChecksum) {
  struct Case {
    DeviceCommand command;
    std::uint32_t parameter;
    Frame bytes;
  };
  const Case cases[] = {
      {DeviceCommand::Open, 0, {0x55, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01}},
      {DeviceCommand::ChangeBaudrate, 115200,
       {0x55, 0xAA, 0x01, 0x00, 0x00, 0xC2, 0x01, 0x00, 0x04, 0x00, 0xC7, 0x01}},
      // Sum 0x55+0xAA+1+5+0xFF+0xFF+0x71 = 0x374: the checksum carries into the high byte.
      {DeviceCommand::SetTemplate, 0xFFFF0005u,
       {0x55, 0xAA, 0x01, 0x00, 0x05, 0x00, 0xFF, 0xFF, 0x71, 0x00, 0x74, 0x03}},
      {DeviceCommand::StandbyMode, 0xFFFFFFFFu,
       {0x55, 0xAA, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xF9, 0x00, 0xF5, 0x05}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(command_name(c.command));
    EXPECT_EQ(encode_command(c.command, c.parameter), c.bytes);
  }
}

TEST(ResponsePacket, DecodingChecksInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    Frame frame;
    // An empty response marks a row that must fail. `error` and `message` are compared only for
    // such rows, which is why the successful ones leave them blank.
    std::optional<DeviceResponse> response;
    // The initializers read as kind, offset, expected value, received value. Offset matters only
    // for a bad start code, and an unknown response code has no single expected value, so that
    // field stays 0.
    ProtocolError error;
    const char* message;
  };
  // The order of checks shows in frames with more than one possible complaint. The row with code
  // 0x32 and a zero checksum is wrong in both respects and must report the checksum, 0x0132
  // against 0. The encoded Open command shares the layout and sums correctly, so it gets as far as
  // the code check and fails there with 0x0001.
  const Case cases[] = {
      {"ack", with_checksum({0x55, 0xAA, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x30, 0x00}),
       DeviceResponse{7, ResponseCode::Ack, 1}, {}, ""},
      {"nack from any device id", with_checksum({0x55, 0xAA, 0xEF, 0xBE, 0x08, 0x10, 0x00, 0x00, 0x31, 0x00}),
       DeviceResponse{0x1008, ResponseCode::Nack, 0xBEEF}, {}, ""},
      {"swapped start codes", with_checksum({0xAA, 0x55, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00}),
       std::nullopt, {PK::BadStartCode, 0, 0x55, 0xAA}, "bad start code at offset 0: expected 0x55, got 0xAA"},
      {"second start code", with_checksum({0x55, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00}),
       std::nullopt, {PK::BadStartCode, 1, 0xAA, 0x0A}, "bad start code at offset 1: expected 0xAA, got 0x0A"},
      {"bad checksum", {0x55, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x31, 0x01},
       std::nullopt, {PK::ChecksumMismatch, 0, 0x0130, 0x0131},
       "checksum mismatch: expected 0x0130, got 0x0131"},
      {"unknown code after a good checksum",
       with_checksum({0x55, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x00}), std::nullopt,
       {PK::UnknownResponseCode, 0, 0, 0x0032}, "unknown response code: 0x0032"},
      {"checksum is checked before the code", {0x55, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x00, 0, 0},
       std::nullopt, {PK::ChecksumMismatch, 0, 0x0132, 0x0000}, "checksum mismatch: expected 0x0132, got 0x0000"},
      {"a command code is not a response code", encode_command(DeviceCommand::Open, 0), std::nullopt,
       {PK::UnknownResponseCode, 0, 0, 0x0001}, "unknown response code: 0x0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_response(c.frame);
    if (c.response) {
      // ASSERT rather than EXPECT, because the lines below dereference `decoded`. A failure here
      // ends the whole test, so later rows are not tried.
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->parameter, c.response->parameter);
      EXPECT_EQ(decoded->code, c.response->code);
      EXPECT_EQ(decoded->device_id, c.response->device_id);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
      EXPECT_EQ(decoded.error().message(), c.message);
    }
  }
}

TEST(ResponsePacket, EncodeAndDecodeAgree) {
  for (auto code : {ResponseCode::Ack, ResponseCode::Nack}) {
    // The values include both ends of the 32-bit range, and the device id 0x1234 has two different
    // bytes, so a byte order that differed between encoding and decoding would show.
    for (std::uint32_t parameter : {0u, 1u, 2999u, 0x1012u, 0xFFFFFFFFu}) {
      auto decoded = decode_response(encode_response(code, parameter, 0x1234));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->code, code);
      EXPECT_EQ(decoded->parameter, parameter);
      EXPECT_EQ(decoded->device_id, 0x1234);
    }
  }
  EXPECT_EQ(response_code_name(ResponseCode::Ack), "Ack");
  EXPECT_EQ(response_code_name(ResponseCode::Nack), "Nack");
}

// The rows sit on the borders of three ranges. Parameters 0 to 2999 are the id of an existing
// entry, 0x1001 to 0x1012 are named errors, and the rest become Other with the number in decimal,
// so 0x1013 reads Other(4115). The ranges cannot collide, as 0x1001 is 4097.
TEST(NackCode, InterpretsTheParameter) {
  struct Case {
    std::uint32_t parameter;
    NackCode::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {0x1001, NackCode::Kind::Timeout, "Timeout"},
      {0x1002, NackCode::Kind::InvalidBaudrate, "InvalidBaudrate"},
      {0x1008, NackCode::Kind::IdentifyFailed, "IdentifyFailed"},
      {0x100A, NackCode::Kind::DbIsEmpty, "DbIsEmpty"},
      {0x100C, NackCode::Kind::BadFinger, "BadFinger"},
      {0x1011, NackCode::Kind::InvalidParam, "InvalidParam"},
      {0x1012, NackCode::Kind::FingerIsNotPressed, "FingerIsNotPressed"},
      {0x1013, NackCode::Kind::Other, "Other(4115)"},
      {0x1000, NackCode::Kind::Other, "Other(4096)"},
      {2999, NackCode::Kind::DuplicatedId, "DuplicatedId(2999)"},
      {3000, NackCode::Kind::Other, "Other(3000)"},
      {12, NackCode::Kind::DuplicatedId, "DuplicatedId(12)"},
      {0, NackCode::Kind::DuplicatedId, "DuplicatedId(0)"},
      {0xFFFFFFFFu, NackCode::Kind::Other, "Other(4294967295)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    const auto code = NackCode::from_parameter(c.parameter);
    EXPECT_EQ(code.kind, c.kind);
    EXPECT_EQ(code.to_string(), c.text);
    // The raw parameter has to survive the conversion even for Other and DuplicatedId, whose kind
    // alone does not determine it.
    EXPECT_EQ(code.to_parameter(), c.parameter);
  }
}

TEST(NackCode, EveryNamedCodeRoundTrips) {
  std::set<std::string> names;
  for (std::uint32_t p = 0x1001; p <= 0x1012; ++p) {
    const auto code = NackCode::from_parameter(p);
    EXPECT_EQ(code.to_parameter(), p);
    EXPECT_EQ(NackCode::from_parameter(code.to_parameter()), code);
    names.insert(code.to_string());
  }
  // 0x1001 to 0x1012 inclusive is 18 codes. The set would come out smaller if two of them shared a
  // text.
  EXPECT_EQ(names.size(), 18u);
  // A code built from its kind alone reports the reader's parameter.
  EXPECT_EQ((NackCode{NackCode::Kind::IsNotUsed, 0}).to_parameter(), 0x1004u);
}

// The shortest frame is 6 bytes: two start codes, a two-byte device id and a two-byte checksum,
// with the payload between id and checksum. Length is checked first, so an empty frame reports a
// short packet, not a bad start code.
TEST(DataPacket, DecodingEdgeCases) {
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<std::pair<std::uint16_t, Bytes>> result;
    ProtocolError error;
    const char* message;
  };
  // In "any device id" the sum is 0x5A+0xA5+0x34+0x12+0x07 = 0x14C, stored as 4C 01. The checksum
  // row adds up to 0x109 but carries 00 01, which reads as 0x0100.
  const Case cases[] = {
      {"empty payload", {0x5A, 0xA5, 0x01, 0x00, 0x00, 0x01}, std::pair{std::uint16_t{1}, Bytes{}}, {}, ""},
      {"any device id", {0x5A, 0xA5, 0x34, 0x12, 0x07, 0x4C, 0x01}, std::pair{std::uint16_t{0x1234}, Bytes{0x07}},
       {}, ""},
      {"five bytes", {0x5A, 0xA5, 0x01, 0x00, 0x00}, std::nullopt, {PK::ShortPacket, 0, 6, 5},
       "short packet: expected at least 6 bytes, got 5"},
      {"nothing", {}, std::nullopt, {PK::ShortPacket, 0, 6, 0}, "short packet: expected at least 6 bytes, got 0"},
      {"first start code", {0x55, 0xA5, 0x01, 0x00, 0x00, 0x01}, std::nullopt, {PK::BadStartCode, 0, 0x5A, 0x55},
       "bad start code at offset 0: expected 0x5A, got 0x55"},
      {"second start code", {0x5A, 0xAA, 0x01, 0x00, 0x00, 0x01}, std::nullopt, {PK::BadStartCode, 1, 0xA5, 0xAA},
       "bad start code at offset 1: expected 0xA5, got 0xAA"},
      {"checksum", {0x5A, 0xA5, 0x01, 0x00, 0x09, 0x00, 0x01}, std::nullopt, {PK::ChecksumMismatch, 0, 0x0109, 0x0100},
       "checksum mismatch: expected 0x0109, got 0x0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_data(c.frame);
    if (c.result) {
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(*decoded, *c.result);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
      EXPECT_EQ(decoded.error().message(), c.message);
    }
  }
}

TEST(DataPacket, TemplateOfAllOnesWrapsTheChecksum) {
  const Bytes payload(kTemplateLen, 0xFF);
  const auto frame = encode_data(payload);
  // The size has to hold before the fixed indices below are read. Four header bytes and 498
  // payload bytes put the checksum at offsets 502 and 503.
  ASSERT_EQ(frame.size(), kTemplateFrameLen);
  // 0x5A + 0xA5 + 0x01 + 498 * 0xFF = 0x1F10E, kept to 16 bits.
  EXPECT_EQ(frame[502], 0x0E);
  EXPECT_EQ(frame[503], 0xF1);
  auto decoded = decode_data(frame);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->first, kDeviceId);
  EXPECT_EQ(decoded->second, payload);
}

TEST(DeviceCommand, ThirtyFourNamedCodesRoundTrip) {
  std::set<std::string_view> names;
  // The counter is wider than the codes on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
  // the loop would not end.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    auto command = command_from_code(static_cast<std::uint16_t>(code));
    if (!command) continue;
    EXPECT_EQ(static_cast<std::uint16_t>(*command), code);
    names.insert(command_name(*command));
  }
  EXPECT_EQ(names.size(), 34u);
  // 0x05 is a gap between named codes. 0x0101 has the low byte of Open, so it would be accepted if
  // the lookup ignored the high byte.
  EXPECT_FALSE(command_from_code(0x05));
  EXPECT_FALSE(command_from_code(0x0101));
  EXPECT_EQ(command_name(DeviceCommand::IdentifyTemplate2), "IdentifyTemplate2");
}

TEST(DriverError, DisplayTexts) {
  using driver::DriverError;
  struct Case {
    DriverError error;
    const char* text;
    bool transport_failure;
  };
  // I/O errors and time-outs count as transport failures. A malformed reply or a NACK does not,
  // since in both cases the reader did answer. The protocol and NACK texts embed those of
  // ProtocolError and NackCode after a prefix.
  const Case cases[] = {
      {DriverError::from_io(std::make_error_code(std::errc::io_error)), "transport I/O error: Input/output error", true},
      {DriverError::from_protocol({PK::ChecksumMismatch, 0, 0x0130, 0x0131}),
       "protocol error: checksum mismatch: expected 0x0130, got 0x0131", false},
      {DriverError::from_nack(DeviceCommand::Identify, NackCode::from_parameter(0x1008)),
       "device NACK for Identify: IdentifyFailed", false},
      {DriverError::from_nack(DeviceCommand::Enroll3, NackCode::from_parameter(12)),
       "device NACK for Enroll3: DuplicatedId(12)", false},
      {DriverError::timeout(), "driver operation timed out", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.is_transport_failure(), c.transport_failure) << c.text;
  }
}

}  // namespace
}  // namespace whorlnode::protocol
