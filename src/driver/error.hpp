#pragma once
// The reader link's single error type.

#include <string>
#include <system_error>

#include "protocol/packet.hpp"

namespace whorlnode::driver {

struct DriverError {
  enum class Kind : std::uint8_t { Io, Protocol, Nack, Timeout };
  Kind kind = Kind::Io;
  std::error_code io;                       // Io
  protocol::ProtocolError protocol;         // Protocol
  protocol::DeviceCommand command{};        // Nack
  protocol::NackCode nack;                  // Nack

  static DriverError from_io(std::error_code ec) { return DriverError{Kind::Io, ec, {}, {}, {}}; }
  static DriverError from_protocol(protocol::ProtocolError e) { return DriverError{Kind::Protocol, {}, e, {}, {}}; }
  static DriverError from_nack(protocol::DeviceCommand c, protocol::NackCode n) {
    return DriverError{Kind::Nack, {}, {}, c, n};
  }
  static DriverError timeout() { return DriverError{Kind::Timeout, {}, {}, {}, {}}; }

  // I/O failures and time-outs are what the dispatcher counts toward its
  // fatal budget; NACKs and protocol errors are ordinary answers.
  bool is_transport_failure() const { return kind == Kind::Io || kind == Kind::Timeout; }
  bool is_nack(protocol::NackCode::Kind k) const { return kind == Kind::Nack && nack.kind == k; }

  std::string message() const;
};

}  // namespace whorlnode::driver
