/*
 * Opens a serial device in a fixed order: check the rate, open, confirm a terminal, take both
 * locks, set the line, ask for low latency. The descriptor goes into a SerialPort right after the
 * open, so every later early return closes it through the destructor. The low-latency request is
 * best effort: its outcome is logged and does not fail the open. Ownership moves with the object,
 * and a descriptor of -1 marks an empty one.
 */
#include "driver/serial_port.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "driver/transport.hpp"
#include "support/log.hpp"

namespace whorlnode::driver {
namespace {

std::string os_error(int err) { return std::strerror(err); }

// Ties the header's literal to the kernel's constant, so a mismatch stops the build.
static_assert(kLowLatencyFlag == ASYNC_LOW_LATENCY);

void ask_for_low_latency(int fd, const std::string& path) {
  serial_struct serial{};
  // Both lambdas share one serial_struct because TIOCSSERIAL sets the whole structure: the write
  // sends back what the last read filled in, with only the flags changed. A write without a read
  // before it would send zeroes.
  auto read_flags = [fd, &serial](int& flags) {
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return errno;
    flags = serial.flags;
    return 0;
  };
  auto write_flags = [fd, &serial](int flags) {
    serial.flags = flags;
    return ::ioctl(fd, TIOCSSERIAL, &serial) != 0 ? errno : 0;
  };
  const LowLatency outcome = request_low_latency(read_flags, write_flags);
  if (outcome.kind != LowLatency::Kind::Unsupported) {
    WLOG_DEBUG(kTransportTarget, "serial driver passes received bytes on at once (low latency)", {"path", path});
    return;
  }
  const std::string why = outcome.error != 0 ? os_error(outcome.error) : "the driver did not keep the flag";
  WLOG_DEBUG(kTransportTarget, "serial driver has no low-latency mode; continuing without it", {"path", path},
             {"error", why});
}

}  // namespace

LowLatency request_low_latency(const std::function<int(int& flags)>& read_flags,
                               const std::function<int(int flags)>& write_flags) {
  int flags = 0;
  if (const int err = read_flags(flags); err != 0) return {LowLatency::Kind::Unsupported, err};
  if ((flags & kLowLatencyFlag) != 0) return {LowLatency::Kind::AlreadyOn, 0};
  // For example, flags 0x10 are written as 0x2010. Reading back 0x2010 gives Enabled, reading back
  // 0x10 gives Unsupported with error 0.
  if (const int err = write_flags(flags | kLowLatencyFlag); err != 0) return {LowLatency::Kind::Unsupported, err};
  // Some drivers accept the call and drop flags they do not implement.
  int kept = 0;
  if (const int err = read_flags(kept); err != 0) return {LowLatency::Kind::Unsupported, err};
  if ((kept & kLowLatencyFlag) == 0) return {LowLatency::Kind::Unsupported, 0};
  return {LowLatency::Kind::Enabled, 0};
}

// The B constants are codes and need not equal the rate, so the number cannot be passed to termios
// directly.
std::optional<unsigned int> termios_speed(std::uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return std::nullopt;
  }
}

std::expected<SerialPort, std::string> SerialPort::open(const std::string& path, std::uint32_t baud) {
  const auto speed = termios_speed(baud);
  if (!speed) return std::unexpected(fmt::format("unsupported baud rate {}", baud));

  // O_NOCTTY keeps the device from becoming the controlling terminal, O_NONBLOCK keeps the open
  // from waiting for a carrier, and O_CLOEXEC keeps a started program from inheriting the
  // descriptor and the lock with it.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Without privileges the holder's exclusive terminal mode already refuses
    // the open itself.
    if (errno == EBUSY) return std::unexpected(std::string(kLockFailedText));
    return std::unexpected(os_error(errno));
  }
  SerialPort port(fd);

  if (!::isatty(fd)) return std::unexpected(os_error(ENOTTY));
  // Take the lock before touching the line settings: a second opener must not
  // change the speed under the instance that holds the port.
  if (::ioctl(fd, TIOCEXCL) != 0) return std::unexpected(os_error(errno));
  // Exclusive terminal mode does not hold back a privileged opener; the flock catches one that
  // comes through here too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(std::string(kLockFailedText));
    return std::unexpected(os_error(errno));
  }

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return std::unexpected(os_error(errno));
  ::cfmakeraw(&tio);
  // CSIZE is a mask over the character size bits, so it is cleared before CS8 is set.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // VMIN 0 would make an empty non-blocking read return 0, which reads as
  // end of file; with VMIN 1 it reports EAGAIN and the reactor waits.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0)
    return std::unexpected(os_error(errno));
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return std::unexpected(os_error(errno));
  ask_for_low_latency(fd, path);
  return port;
}

SerialPort::~SerialPort() { close(); }

SerialPort::SerialPort(SerialPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  // Without this test a self-assignment would close the port and keep -1.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int SerialPort::release() { return std::exchange(fd_, -1); }

void SerialPort::close() {
  // The member turns -1 as the descriptor is closed, so a repeated close, or the destructor after
  // release, does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace whorlnode::driver
