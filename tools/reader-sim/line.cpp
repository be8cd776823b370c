#include "reader-sim/line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "driver/serial_port.hpp"

namespace whorlnode::reader_sim {
namespace {

using Clock = Line::Clock;

std::uint32_t baud_of(speed_t speed) {
  for (std::uint32_t baud : {9600u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 921600u})
    if (driver::termios_speed(baud) == speed) return baud;
  return 0;
}

Clock::duration line_time(std::size_t bytes, std::uint32_t baud) {
  if (baud == 0) return {};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 10 * 1'000'000'000LL / baud);
}

std::runtime_error sys_error(const char* what) {
  return std::runtime_error(fmt::format("reader simulator: {}: {}", what, std::strerror(errno)));
}

// Asks the fair scheduler for short slices, which lets this thread preempt
// busy neighbours as soon as it wakes (kernels from 6.12; older ones ignore it).
void request_short_slices() {
  struct {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = 0;  // SCHED_OTHER
  attr.runtime = 100'000;  // ns
  [[maybe_unused]] auto r = ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace

Line::Line(std::uint32_t baud) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) throw sys_error("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    ::close(master_);
    throw sys_error("grantpt/unlockpt");
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    throw sys_error("ptsname");
  }
  path_ = name;

  // Raw from the start: the terminal's default echo would otherwise bounce the
  // reader's own bytes back before the host has configured the line.
  termios tio{};
  if (::tcgetattr(master_, &tio) == 0) {
    ::cfmakeraw(&tio);
    if (auto speed = driver::termios_speed(baud)) {
      ::cfsetispeed(&tio, *speed);
      ::cfsetospeed(&tio, *speed);
    }
    ::tcsetattr(master_, TCSANOW, &tio);
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    ::close(master_);
    throw sys_error("eventfd");
  }
}

Line::~Line() {
  stop();
  ::close(wake_);
  ::close(master_);
}

void Line::start(Receiver& receiver) {
  thread_ = std::thread([this, &receiver] { run(receiver); });
}

void Line::stop() {
  stop_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Line::run(Receiver& receiver) {
  // Line-time emulation sleeps to exact instants; the default 50 us slack of
  // the kernel's timers, and waiting for a time slice, would show in every answer.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  request_short_slices();
  std::uint8_t buf[8192];
  bool hung_up = false;
  while (!stop_) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {master_, POLLIN, 0}};
    // While no host has the slave open the master reports a hang-up on every
    // poll, so look again every few milliseconds instead.
    const int n = ::poll(fds, hung_up ? 1 : 2, hung_up ? 2 : -1);
    if (stop_) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (hung_up) {
      hung_up = !host_connected();
      continue;
    }
    const auto revents = fds[1].revents;
    if (revents & POLLIN) {
      const auto got = ::read(master_, buf, sizeof buf);
      if (got > 0) {
        receiver.on_bytes(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(got)), Clock::now());
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    if (revents & (POLLHUP | POLLERR | POLLIN)) {
      hung_up = true;
      receiver.on_hang_up();
    }
  }
}

bool Line::host_connected() const {
  pollfd fd{master_, POLLIN, 0};
  if (::poll(&fd, 1, 0) < 0) return false;
  return (fd.revents & POLLHUP) == 0;
}

std::optional<std::uint32_t> Line::host_baud() const {
  termios tio{};
  if (::tcgetattr(master_, &tio) != 0) return std::nullopt;
  return baud_of(::cfgetospeed(&tio));
}

Clock::time_point Line::arrival(std::size_t count, Clock::time_point seen,
                                std::optional<std::uint32_t> emulated_baud) {
  if (!emulated_baud) return seen;
  rx_free_ = std::max(rx_free_, seen) + line_time(count, *emulated_baud);
  return rx_free_;
}

bool Line::send(const Bytes& bytes, Clock::time_point due, std::optional<std::uint32_t> emulated_baud) {
  if (emulated_baud) {
    due = std::max(due, tx_free_) + line_time(bytes.size(), *emulated_baud);
    tx_free_ = due;
  }
  if (due > Clock::now()) sleep_until(due);
  if (stop_) return false;
  if (!host_connected()) return false;
  write_all(bytes);
  return true;
}

void Line::sleep_until(Clock::time_point when) const {
  // Sleeps most of the way and spins the last stretch: waking from a timer
  // costs several microseconds, which line-time emulation would add to every answer.
  constexpr auto spin = std::chrono::microseconds(60);
  while (!stop_) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return;
    if (left > std::chrono::milliseconds(3)) {
      // Long waits stay interruptible by stop().
      pollfd fd{wake_, POLLIN, 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() - 1;
      ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(ms, 100)));
      continue;
    }
    if (left <= spin) continue;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((when - spin).time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
}

void Line::write_all(const Bytes& bytes) {
  std::lock_guard lock(write_m_);
  std::size_t done = 0;
  while (done < bytes.size() && !stop_) {
    const auto n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{master_, POLLOUT, 0};
      ::poll(&fd, 1, 100);
      continue;
    }
    return;
  }
}

}  // namespace whorlnode::reader_sim
