#include "driver/serial_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace whorlnode::driver {
namespace {

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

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
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(std::string(kLockFailedText));
    return std::unexpected(os_error(errno));
  }

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return std::unexpected(os_error(errno));
  ::cfmakeraw(&tio);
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
  return port;
}

SerialPort::~SerialPort() { close(); }

SerialPort::SerialPort(SerialPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int SerialPort::release() { return std::exchange(fd_, -1); }

void SerialPort::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace whorlnode::driver
