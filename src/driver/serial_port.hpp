#pragma once
// An opened serial device: raw 8N1, no flow control, exclusive (terminal
// exclusive mode plus a non-blocking flock), non-blocking fd.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace whorlnode::driver {

inline constexpr std::string_view kLockFailedText = "Unable to acquire exclusive lock on serial port";

class SerialPort {
 public:
  // Opens `path` at `baud` (standard rates 9600..921600). Errors carry the
  // operating system's text, or kLockFailedText when another holder has the lock.
  static std::expected<SerialPort, std::string> open(const std::string& path, std::uint32_t baud);

  SerialPort() = default;
  ~SerialPort();
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Hands the descriptor over to the caller (who then closes it).
  int release();
  void close();

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The termios speed constant of a supported line rate (9600 to 921600).
std::optional<unsigned int> termios_speed(std::uint32_t baud);

}  // namespace whorlnode::driver
