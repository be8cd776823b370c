// How the simulated module cuts the host's bytes into frames: noise skipped,
// frames split over reads joined, and the data packet after an acknowledged
// SetTemplate taken whole even when its bytes look like a command.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reader-sim/framer.hpp"

namespace whorlnode::reader_sim {
namespace {

using protocol::DeviceCommand;

Bytes command(DeviceCommand c, std::uint32_t parameter = 0) {
  auto p = protocol::encode_command(c, parameter);
  return Bytes(p.begin(), p.end());
}

// A data packet whose payload is full of command start codes.
Bytes data_packet() {
  Bytes payload(kTemplateLen);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = i % 2 == 0 ? 0x55 : 0xAA;
  auto p = protocol::encode_data(payload);
  return Bytes(p.begin(), p.end());
}

// Writes down what it was handed: "Open", "SetTemplate", "data 504", ...
struct Recorder : Framer::Handler {
  std::vector<std::string> seen;
  bool on_command(Framer::CommandFrame frame) override {
    auto packet = protocol::decode_command(frame);
    if (!packet) {
      seen.push_back("bad command");
      return false;
    }
    const auto c = static_cast<DeviceCommand>(packet->code);
    seen.push_back(c == DeviceCommand::SetTemplate ? "SetTemplate" : c == DeviceCommand::Open ? "Open" : "other");
    return c == DeviceCommand::SetTemplate;  // as the module acknowledges it
  }
  void on_data(std::span<const std::uint8_t> frame) override { seen.push_back("data " + std::to_string(frame.size())); }
};

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Framer, CutsFramesAsTheModuleDoes) {
  const Bytes open = command(DeviceCommand::Open);
  const Bytes set = command(DeviceCommand::SetTemplate, 7);
  const Bytes data = data_packet();
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t chunk;  // fed this many bytes at a time
    std::vector<std::string> frames;
    bool data_pending;
    std::size_t buffered;
  } cases[] = {
      {"noise before a command", joined({Bytes{0x00, 0x55, 0x13, 0xAA}, open}), 100, {"Open"}, false, 0},
      {"a command one byte at a time", open, 1, {"Open"}, false, 0},
      {"a start code cut off at the end", joined({open, Bytes{0x55}}), 100, {"Open"}, false, 1},
      {"data after SetTemplate, though it looks like commands", joined({set, data, open}), 100,
       {"SetTemplate", "data 504", "Open"}, false, 0},
      {"data split over reads", joined({set, data}), 37, {"SetTemplate", "data 504"}, false, 0},
      {"data still awaited", joined({set, Bytes(100, 0x55)}), 100, {"SetTemplate"}, true, 100},
  };
  for (const auto& c : cases) {
    Framer framer;
    Recorder recorder;
    for (std::size_t at = 0; at < c.bytes.size(); at += c.chunk) {
      const std::size_t n = std::min(c.chunk, c.bytes.size() - at);
      framer.feed(std::span<const std::uint8_t>(c.bytes.data() + at, n), recorder);
    }
    EXPECT_EQ(recorder.seen, c.frames) << c.name;
    EXPECT_EQ(framer.data_pending(), c.data_pending) << c.name;
    EXPECT_EQ(framer.buffered(), c.buffered) << c.name;
  }
}

TEST(Framer, AResetForgetsTheAwaitedDataPacket) {
  Framer framer;
  Recorder recorder;
  const Bytes set = command(DeviceCommand::SetTemplate, 7);
  framer.feed(set, recorder);
  framer.feed(Bytes(10, 0x00), recorder);
  ASSERT_TRUE(framer.data_pending());

  framer.reset();  // the host hung up mid-packet

  EXPECT_FALSE(framer.data_pending());
  EXPECT_EQ(framer.buffered(), 0u);
  framer.feed(command(DeviceCommand::Open), recorder);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"SetTemplate", "Open"}));
}

}  // namespace
}  // namespace whorlnode::reader_sim
