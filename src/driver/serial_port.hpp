#pragma once
// An opened serial device: raw 8N1, no flow control, exclusive (terminal
// exclusive mode plus a non-blocking flock), non-blocking fd.

#include <cstdint>
#include <expected>
#include <functional>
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

// USB serial adapters hold received bytes for up to their latency timer
// (16 ms on the common chips) before passing them on, which stretches every
// 2 ms exchange with the reader to 16 ms or more. The driver's low-latency
// flag (ASYNC_LOW_LATENCY of the serial flags) asks it to pass bytes on at
// once; drivers without serial flags (pseudo-terminals, some adapters) refuse
// the request, and the port is used as it is.
inline constexpr int kLowLatencyFlag = 1 << 13;

struct LowLatency {
  enum class Kind : std::uint8_t { Enabled, AlreadyOn, Unsupported };
  Kind kind = Kind::Unsupported;
  int error = 0;  // Unsupported: the refusing call's errno; 0 when the driver dropped the flag
};

// Sets the low-latency flag through `read_flags` and `write_flags` (on a port:
// TIOCGSERIAL and TIOCSSERIAL; each returns 0 or an errno) and reads it back,
// leaving every other flag as it was.
LowLatency request_low_latency(const std::function<int(int& flags)>& read_flags,
                               const std::function<int(int flags)>& write_flags);

// The termios speed constant of a supported line rate (9600 to 921600).
std::optional<unsigned int> termios_speed(std::uint32_t baud);

}  // namespace whorlnode::driver
