#include "reader-sim/simulator.hpp"
#include "driver/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace whorlnode::reader_sim {
namespace {

using protocol::DeviceCommand;
using protocol::NackCode;
using Clock = std::chrono::steady_clock;
using Kind = NackCode::Kind;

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

}  // namespace

struct Simulator::State {
  // --- fixed after construction
  int master = -1;
  int wake = -1;
  std::string path;
  std::thread thread;
  std::atomic<bool> stop{false};

  // --- the module, guarded by m
  mutable std::mutex m;
  mutable std::condition_variable answered;
  ReaderModel model;
  // Woken whenever the host has looked at the finger (a capture, a "not pressed").
  mutable std::condition_variable finger_seen;
  bool silent = false;
  std::chrono::milliseconds delay{0};
  std::optional<std::uint32_t> only_baud;
  bool emulate_line = false;
  bool reset_link = false;  // set by set_baud: drop partial input
  CommandHook hook;
  std::vector<LoggedCommand> log;
  std::size_t answers = 0;
  std::size_t received = 0;

  std::mutex write_m;

  // --- owned by the simulator thread
  Bytes rx;
  Clock::time_point rx_free{};
  Clock::time_point tx_free{};

  ~State() {
    if (wake >= 0) ::close(wake);
    if (master >= 0) ::close(master);
  }

  void run();
  void on_bytes(const std::uint8_t* data, std::size_t n, Clock::time_point seen);
  void process_input(Clock::time_point seen);
  void handle_command(std::span<const std::uint8_t, protocol::kPacketLen> frame, Clock::time_point seen);
  void handle_data(std::span<const std::uint8_t> frame, Clock::time_point seen);
  void send_answer(Bytes bytes, Clock::time_point arrived, std::uint32_t at_baud);
  bool host_connected() const;
  std::optional<std::uint32_t> host_baud() const;
  bool understands_host() const;
  void sleep_until(Clock::time_point when) const;
  void write_all(const Bytes& bytes);
};

Simulator::Simulator(SimulatorOptions options) : state_(std::make_unique<State>()) {
  auto& st = *state_;
  st.model.baud = options.baud;
  st.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (st.master < 0) throw sys_error("posix_openpt");
  if (::grantpt(st.master) != 0 || ::unlockpt(st.master) != 0) throw sys_error("grantpt/unlockpt");
  char name[128];
  if (::ptsname_r(st.master, name, sizeof name) != 0) throw sys_error("ptsname");
  st.path = name;

  // Raw from the start: the terminal's default echo would otherwise bounce the
  // reader's own bytes back before the host has configured the line.
  termios tio{};
  if (::tcgetattr(st.master, &tio) == 0) {
    ::cfmakeraw(&tio);
    if (auto speed = driver::termios_speed(st.model.baud)) {
      ::cfsetispeed(&tio, *speed);
      ::cfsetospeed(&tio, *speed);
    }
    ::tcsetattr(st.master, TCSANOW, &tio);
  }
  st.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st.wake < 0) throw sys_error("eventfd");
  st.thread = std::thread([&st] { st.run(); });
}

Simulator::~Simulator() {
  auto& st = *state_;
  st.stop = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(st.wake, &one, sizeof one);
  if (st.thread.joinable()) st.thread.join();
}

const std::string& Simulator::device_path() const { return state_->path; }

// ---------------------------------------------------------------- the thread

// Asks the fair scheduler for short slices, which lets this thread preempt
// busy neighbours as soon as it wakes (kernels from 6.12; older ones ignore it).
static void request_short_slices() {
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

void Simulator::State::run() {
  // Line-time emulation sleeps to exact instants; the default 50 us slack of
  // the kernel's timers, and waiting for a time slice, would show in every answer.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  request_short_slices();
  std::uint8_t buf[8192];
  bool hung_up = false;
  while (!stop) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {master, POLLIN, 0}};
    // While no host has the slave open the master reports a hang-up on every
    // poll, so look again every few milliseconds instead.
    const int n = ::poll(fds, hung_up ? 1 : 2, hung_up ? 2 : -1);
    if (stop) break;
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
      const auto got = ::read(master, buf, sizeof buf);
      if (got > 0) {
        on_bytes(buf, static_cast<std::size_t>(got), Clock::now());
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    if (revents & (POLLHUP | POLLERR | POLLIN)) {
      // The host closed the port: a half-received frame dies with the connection.
      hung_up = true;
      rx.clear();
      model.want_data = false;
    }
  }
}

bool Simulator::State::host_connected() const {
  pollfd fd{master, POLLIN, 0};
  if (::poll(&fd, 1, 0) < 0) return false;
  return (fd.revents & POLLHUP) == 0;
}

std::optional<std::uint32_t> Simulator::State::host_baud() const {
  termios tio{};
  if (::tcgetattr(master, &tio) != 0) return std::nullopt;
  return baud_of(::cfgetospeed(&tio));
}

bool Simulator::State::understands_host() const {
  const auto host = host_baud();
  std::lock_guard lock(m);
  if (!host || *host != model.baud) return false;
  return !only_baud || *only_baud == *host;
}

void Simulator::State::on_bytes(const std::uint8_t* data, std::size_t n, Clock::time_point seen) {
  bool line;
  std::uint32_t rate;
  {
    std::lock_guard lock(m);
    received += n;
    if (reset_link) {
      reset_link = false;
      rx.clear();
      model.want_data = false;
    }
    line = emulate_line;
    rate = model.baud;
  }
  if (!understands_host()) {
    // At the wrong speed every byte is noise to the module.
    rx.clear();
    model.want_data = false;
    return;
  }
  if (line) {
    rx_free = std::max(rx_free, seen) + line_time(n, rate);
    seen = rx_free;
  }
  rx.insert(rx.end(), data, data + n);
  process_input(seen);
}

void Simulator::State::process_input(Clock::time_point seen) {
  std::size_t pos = 0;
  while (!stop) {
    if (model.want_data) {
      if (rx.size() - pos < protocol::kTemplateFrameLen) break;
      std::span<const std::uint8_t> frame(rx.data() + pos, protocol::kTemplateFrameLen);
      pos += protocol::kTemplateFrameLen;
      model.want_data = false;
      handle_data(frame, seen);
      continue;
    }
    // Hunt for the start codes, as the module does after line noise.
    while (pos < rx.size() && rx[pos] != 0x55) ++pos;
    if (rx.size() - pos >= 2 && rx[pos + 1] != 0xAA) {
      ++pos;
      continue;
    }
    if (rx.size() - pos < protocol::kPacketLen) break;
    std::span<const std::uint8_t, protocol::kPacketLen> frame(rx.data() + pos, protocol::kPacketLen);
    pos += protocol::kPacketLen;
    handle_command(frame, seen);
  }
  rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(std::min(pos, rx.size())));
}

void Simulator::State::handle_command(std::span<const std::uint8_t, protocol::kPacketLen> frame,
                                      Clock::time_point seen) {
  auto packet = protocol::decode_command(frame);
  std::uint32_t rate;
  Bytes answer;
  CommandHook call;
  bool quiet;
  DeviceCommand command{};
  std::uint32_t parameter = 0;
  {
    std::lock_guard lock(m);
    rate = model.baud;
    quiet = silent;
    if (!packet) {
      answer = nack(Kind::CommErr);
    } else {
      command = static_cast<DeviceCommand>(packet->code);
      parameter = packet->parameter;
      log.push_back({command, parameter});
      if (auto fault = model.take_fault(command)) {
        switch (fault->kind) {
          case Fault::Kind::Nack: answer = nack(fault->nack); break;
          case Fault::Kind::Silence: quiet = true; break;
          case Fault::Kind::Garbage: answer = std::move(fault->garbage); break;
        }
      } else if (!quiet) {
        answer = model.answer(command, parameter);
        finger_seen.notify_all();
      }
      if (protocol::command_from_code(packet->code)) call = hook;
    }
  }
  if (call) call(command, parameter);
  if (quiet) return;
  send_answer(std::move(answer), seen, rate);
}

void Simulator::State::handle_data(std::span<const std::uint8_t> frame, Clock::time_point seen) {
  Bytes answer;
  std::uint32_t rate;
  {
    std::lock_guard lock(m);
    rate = model.baud;
    answer = model.accept_data(frame);
  }
  send_answer(std::move(answer), seen, rate);
}

void Simulator::State::send_answer(Bytes bytes, Clock::time_point arrived, std::uint32_t at_baud) {
  std::chrono::milliseconds extra;
  bool line;
  {
    std::lock_guard lock(m);
    extra = delay;
    line = emulate_line;
  }
  auto when = arrived + extra;
  if (line) {
    when = std::max(when, tx_free) + line_time(bytes.size(), at_baud);
    tx_free = when;
  }
  if (when > Clock::now()) sleep_until(when);
  if (stop) return;
  // Bytes sent while nobody has the port open are lost on a real line too.
  if (!host_connected()) return;
  write_all(bytes);
  std::lock_guard lock(m);
  ++answers;
  answered.notify_all();
}

void Simulator::State::sleep_until(Clock::time_point when) const {
  // Sleeps most of the way and spins the last stretch: waking from a timer
  // costs several microseconds, which line-time emulation would add to every answer.
  constexpr auto spin = std::chrono::microseconds(60);
  while (!stop) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return;
    if (left > std::chrono::milliseconds(3)) {
      // Long waits stay interruptible by the destructor.
      pollfd fd{wake, POLLIN, 0};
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

void Simulator::State::write_all(const Bytes& bytes) {
  std::lock_guard lock(write_m);
  std::size_t done = 0;
  while (done < bytes.size() && !stop) {
    const auto n = ::write(master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{master, POLLOUT, 0};
      ::poll(&fd, 1, 100);
      continue;
    }
    return;
  }
}

// ---------------------------------------------------------------- controls

void Simulator::press(std::string finger) {
  std::lock_guard lock(state_->m);
  state_->model.pressed = std::move(finger);
  state_->model.captured_since_press = false;
}

void Simulator::lift() {
  std::lock_guard lock(state_->m);
  state_->model.pressed.reset();
  state_->model.release_seen_since_lift = false;
}

bool Simulator::wait_captured(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->m);
  return state_->finger_seen.wait_for(lock, timeout, [this] { return state_->model.captured_since_press; });
}

bool Simulator::wait_release_seen(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->m);
  return state_->finger_seen.wait_for(lock, timeout, [this] { return state_->model.release_seen_since_lift; });
}

std::optional<std::string> Simulator::pressed_finger() const {
  std::lock_guard lock(state_->m);
  return state_->model.pressed;
}

void Simulator::nack_next(protocol::DeviceCommand command, protocol::NackCode code, int count) {
  if (count <= 0) return;
  std::lock_guard lock(state_->m);
  state_->model.pending_nacks.push_back({command, code, count});
}

void Simulator::fail_nth(std::optional<protocol::DeviceCommand> command, std::size_t n, Fault fault) {
  if (n == 0) return;
  std::lock_guard lock(state_->m);
  state_->model.armed.push_back({command, n, std::move(fault)});
}

void Simulator::disarm_faults() {
  std::lock_guard lock(state_->m);
  state_->model.armed.clear();
}

std::size_t Simulator::armed_faults() const {
  std::lock_guard lock(state_->m);
  return state_->model.armed.size();
}

void Simulator::set_silent(bool silent) {
  std::lock_guard lock(state_->m);
  state_->silent = silent;
}

void Simulator::set_answer_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->m);
  state_->delay = delay;
}

void Simulator::answer_only_at_baud(std::optional<std::uint32_t> baud) {
  std::lock_guard lock(state_->m);
  state_->only_baud = baud;
}

void Simulator::send_garbage(Bytes bytes) { state_->write_all(bytes); }

void Simulator::set_emulate_line_time(bool on) {
  std::lock_guard lock(state_->m);
  state_->emulate_line = on;
}

void Simulator::set_baud(std::uint32_t baud) {
  std::lock_guard lock(state_->m);
  state_->model.baud = baud;
  state_->reset_link = true;
}

void Simulator::on_command(CommandHook hook) {
  std::lock_guard lock(state_->m);
  state_->hook = std::move(hook);
}

std::vector<LoggedCommand> Simulator::command_log() const {
  std::lock_guard lock(state_->m);
  return state_->log;
}

std::size_t Simulator::count(protocol::DeviceCommand command) const {
  std::lock_guard lock(state_->m);
  return static_cast<std::size_t>(std::count_if(state_->log.begin(), state_->log.end(),
                                                [&](const LoggedCommand& c) { return c.command == command; }));
}

void Simulator::clear_command_log() {
  std::lock_guard lock(state_->m);
  state_->log.clear();
}

std::size_t Simulator::answers_written() const {
  std::lock_guard lock(state_->m);
  return state_->answers;
}

bool Simulator::wait_for_answers(std::size_t total, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->m);
  return state_->answered.wait_for(lock, timeout, [&] { return state_->answers >= total; });
}

std::size_t Simulator::bytes_received() const {
  std::lock_guard lock(state_->m);
  return state_->received;
}

std::optional<Bytes> Simulator::slot(SlotPosition position) const {
  std::lock_guard lock(state_->m);
  if (position >= kSlotCount) return std::nullopt;
  return state_->model.slots[position];
}

void Simulator::set_slot(SlotPosition position, std::optional<Bytes> template_bytes) {
  std::lock_guard lock(state_->m);
  if (position < kSlotCount) state_->model.slots[position] = std::move(template_bytes);
}

std::size_t Simulator::enrolled_count() const {
  std::lock_guard lock(state_->m);
  return state_->model.count_used();
}

bool Simulator::led_on() const {
  std::lock_guard lock(state_->m);
  return state_->model.led;
}

std::uint32_t Simulator::security_level() const {
  std::lock_guard lock(state_->m);
  return state_->model.security;
}

std::uint32_t Simulator::baud() const {
  std::lock_guard lock(state_->m);
  return state_->model.baud;
}

std::string Simulator::status() const {
  std::lock_guard lock(state_->m);
  const auto& st = *state_;
  return fmt::format(
      "path={} baud={} finger={} led={} security={} enrolled={} silent={} delay_ms={} only_baud={} "
      "line_time={} commands={} answers={}",
      st.path, st.model.baud, st.model.pressed.value_or("none"), st.model.led ? "on" : "off", st.model.security,
      st.model.count_used(),
      st.silent ? "on" : "off", st.delay.count(), st.only_baud ? std::to_string(*st.only_baud) : "any",
      st.emulate_line ? "on" : "off", st.log.size(), st.answers);
}

}  // namespace whorlnode::reader_sim
