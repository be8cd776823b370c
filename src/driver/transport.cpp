/*
 * Runs a command and answer protocol over one serial stream. exchange discards stale input, writes
 * a command packet and reads a fixed-size response; the two data methods start with it and then
 * move a data packet in one direction. The first failure at any step ends the call and is returned
 * as a DriverError. Calls share the stream without a lock, so one must be finished before the next
 * starts.
 */
#include "driver/transport.hpp"

#include <termios.h>

#include <cstdio>
#include <cstdlib>

#include "driver/bounded_io.hpp"
#include "support/log.hpp"

namespace whorlnode::driver {

// release empties the port, so the descriptor has one owner, the stream, and the port's destructor
// closes nothing.
SerialTransport::SerialTransport(asio::any_io_executor ex, SerialPort port, TransportTiming timing)
    : stream_(ex, port.release()), timing_(timing) {}

// Passes on the awaitable of bounded_write, which refers to stream_; the transport must stay in
// place until it has been awaited.
asio::awaitable<std::expected<void, DriverError>> SerialTransport::write_all(Bytes frame) {
  return bounded_write(stream_, std::move(frame), timing_.io_timeout);
}

asio::awaitable<std::expected<Bytes, DriverError>> SerialTransport::read_exact(std::size_t count) {
  return bounded_read(stream_, count, timing_.io_timeout);
}

asio::awaitable<std::expected<protocol::DeviceResponse, DriverError>> SerialTransport::read_response() {
  auto frame = co_await read_exact(protocol::kPacketLen);
  if (!frame) co_return std::unexpected(frame.error());
  // The fixed-extent span needs exactly kPacketLen bytes, which a successful read_exact
  // guarantees.
  auto response = protocol::decode_response(std::span<const std::uint8_t, protocol::kPacketLen>(frame->data(),
                                                                                               protocol::kPacketLen));
  if (!response) co_return std::unexpected(DriverError::from_protocol(response.error()));
  co_return *response;
}

asio::awaitable<std::expected<protocol::DeviceResponse, DriverError>> SerialTransport::exchange(
    protocol::DeviceCommand command, std::uint32_t parameter) {
  WLOG_TRACE(kTransportTarget, "sending command", {"command", protocol::command_name(command)},
             {"parameter", parameter});
  // A late answer to an earlier, timed-out command may still sit in the input
  // queue; it must not be taken for the answer to this one.
  if (::tcflush(stream_.native_handle(), TCIFLUSH) != 0)
    co_return std::unexpected(DriverError::from_io(std::error_code(errno, std::system_category())));

  const auto packet = protocol::encode_command(command, parameter);
  Bytes frame_out(packet.begin(), packet.end());
  if (auto written = co_await write_all(std::move(frame_out)); !written)
    co_return std::unexpected(written.error());

  auto response = co_await read_response();
  if (!response) co_return std::unexpected(response.error());

  WLOG_DEBUG(kTransportTarget, "got response", {"command", protocol::command_name(command)},
             {"response.code", protocol::response_code_name(response->code)},
             {"response.parameter", response->parameter});
  // Turning a NACK into an error here lets the data methods stop on a single test, before any data
  // packet is sent or awaited.
  if (response->code == protocol::ResponseCode::Nack)
    co_return std::unexpected(DriverError::from_nack(command, protocol::NackCode::from_parameter(response->parameter)));
  co_return *response;
}

// Each step has its own deadline, so the limits add up: with the default 30 s, two writes and two
// reads can take close to 120 s, against 60 s for a plain exchange.
asio::awaitable<std::expected<void, DriverError>> SerialTransport::send_with_data(protocol::DeviceCommand command,
                                                                                  std::uint32_t parameter,
                                                                                  Bytes payload) {
  if (auto accepted = co_await exchange(command, parameter); !accepted)
    co_return std::unexpected(accepted.error());

  WLOG_TRACE(kTransportTarget, "sending data packet", {"command", protocol::command_name(command)},
             {"len", payload.size()});
  auto data = protocol::encode_data(payload);
  if (auto written = co_await write_all(std::move(data)); !written)
    co_return std::unexpected(written.error());

  // This answer is read directly, since exchange would send another command and flush the input,
  // where the acknowledgement may already wait.
  auto response = co_await read_response();
  if (!response) co_return std::unexpected(response.error());
  if (response->code == protocol::ResponseCode::Nack)
    co_return std::unexpected(DriverError::from_nack(command, protocol::NackCode::from_parameter(response->parameter)));
  co_return std::expected<void, DriverError>{};
}

asio::awaitable<std::expected<std::pair<std::uint16_t, Bytes>, DriverError>> SerialTransport::receive_with_data(
    protocol::DeviceCommand command, std::uint32_t parameter, std::size_t frame_length) {
  // A frame of exactly the overhead passes and leaves room for an empty payload; anything shorter
  // could not hold a packet.
  if (frame_length < protocol::kDataOverhead) {
    // A caller bug, not a line condition: stop here in every build type.
    std::fputs("data_len must include the 6-byte frame overhead\n", stderr);
    std::abort();
  }
  if (auto accepted = co_await exchange(command, parameter); !accepted)
    co_return std::unexpected(accepted.error());

  // No flush belongs between the response and this read: the data packet can follow at once and
  // may already be in the input queue.
  auto frame = co_await read_exact(frame_length);
  if (!frame) co_return std::unexpected(frame.error());
  auto decoded = protocol::decode_data(*frame);
  if (!decoded) co_return std::unexpected(DriverError::from_protocol(decoded.error()));
  co_return std::move(*decoded);
}

}  // namespace whorlnode::driver
