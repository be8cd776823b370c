/*
 * Turns a DriverError into text by its kind, reading just the fields that kind fills; the last
 * return covers a value outside the enum.
 */
#include "driver/error.hpp"

#include <fmt/format.h>

namespace whorlnode::driver {

std::string DriverError::message() const {
  switch (kind) {
    case Kind::Io: return "transport I/O error: " + io.message();
    case Kind::Protocol: return "protocol error: " + protocol.message();
    case Kind::Nack:
      return fmt::format("device NACK for {}: {}", protocol::command_name(command), nack.to_string());
    case Kind::Timeout: return "driver operation timed out";
  }
  return "driver error";
}

}  // namespace whorlnode::driver
