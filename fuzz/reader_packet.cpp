// Bytes from the serial line: the first 12 as a response (and as a command,
// the way the simulated reader reads them), the whole input as a data packet.
// What decodes must encode back to the same bytes.

#include <algorithm>

#include "driver/error.hpp"
#include "fuzz/fuzz_target.hpp"
#include "protocol/packet.hpp"

using namespace whorlnode;
using namespace whorlnode::protocol;

WHORLNODE_FUZZ_TARGET(reader_packet) {
  if (input.size() >= kPacketLen) {
    std::span<const std::uint8_t, kPacketLen> frame(input.data(), kPacketLen);
    if (auto response = decode_response(frame)) {
      auto again = encode_response(response->code, response->parameter, response->device_id);
      WHORLNODE_FUZZ_CHECK(std::equal(again.begin(), again.end(), frame.begin()));
      auto nack = NackCode::from_parameter(response->parameter);
      WHORLNODE_FUZZ_CHECK(nack.to_parameter() == response->parameter);
      WHORLNODE_FUZZ_CHECK(!driver::DriverError::from_nack(DeviceCommand::Identify, nack).message().empty());
    } else {
      WHORLNODE_FUZZ_CHECK(!driver::DriverError::from_protocol(response.error()).message().empty());
    }
    if (auto command = decode_command(frame)) {
      if (auto known = command_from_code(command->code)) {
        WHORLNODE_FUZZ_CHECK(command_name(*known) != "Unknown");
        if (command->device_id == kDeviceId) {
          auto again = encode_command(*known, command->parameter);
          WHORLNODE_FUZZ_CHECK(std::equal(again.begin(), again.end(), frame.begin()));
        }
      }
    }
  }
  auto data = decode_data(input);
  if (data) {
    WHORLNODE_FUZZ_CHECK(data->second.size() + kDataOverhead == input.size());
    auto again = encode_data(data->second, data->first);
    WHORLNODE_FUZZ_CHECK(std::equal(again.begin(), again.end(), input.begin(), input.end()));
  } else {
    WHORLNODE_FUZZ_CHECK(!data.error().message().empty());
  }
}
