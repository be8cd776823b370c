#pragma once
// The serial transport: command exchanges with the reader over one owned
// serial port, each write and each read bounded by its own deadline.

#include <chrono>
#include <cstdint>
#include <expected>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "driver/error.hpp"
#include "driver/serial_port.hpp"
#include "protocol/packet.hpp"
#include "support/common_types.hpp"

namespace whorlnode::driver {

inline constexpr std::string_view kTransportTarget = "whorlnode::driver::transport";

struct TransportTiming {
  std::chrono::milliseconds io_timeout{30000};
};

class SerialTransport {
 public:
  SerialTransport(asio::any_io_executor ex, SerialPort port, TransportTiming timing = {});
  SerialTransport(SerialTransport&&) noexcept = default;
  SerialTransport& operator=(SerialTransport&&) noexcept = default;
  SerialTransport(const SerialTransport&) = delete;
  SerialTransport& operator=(const SerialTransport&) = delete;

  // Sends one command packet and reads its 12-byte response. A NACK comes
  // back as DriverError::Kind::Nack.
  asio::awaitable<std::expected<protocol::DeviceResponse, DriverError>> exchange(
      protocol::DeviceCommand command, std::uint32_t parameter);

  // exchange, then (only after an ACK) a data packet around `payload` and its
  // acknowledgement.
  asio::awaitable<std::expected<void, DriverError>> send_with_data(protocol::DeviceCommand command,
                                                                   std::uint32_t parameter, Bytes payload);

  // exchange, then one data packet of exactly `frame_length` bytes (payload
  // plus the 6-byte overhead). Returns the packet's device id and payload.
  asio::awaitable<std::expected<std::pair<std::uint16_t, Bytes>, DriverError>> receive_with_data(
      protocol::DeviceCommand command, std::uint32_t parameter, std::size_t frame_length);

  const TransportTiming& timing() const { return timing_; }

 private:
  asio::awaitable<std::expected<void, DriverError>> write_all(Bytes frame);
  asio::awaitable<std::expected<Bytes, DriverError>> read_exact(std::size_t count);
  // Reads and decodes one 12-byte response packet (a NACK is still a response here).
  asio::awaitable<std::expected<protocol::DeviceResponse, DriverError>> read_response();

  asio::posix::stream_descriptor stream_;
  TransportTiming timing_;
};

}  // namespace whorlnode::driver
