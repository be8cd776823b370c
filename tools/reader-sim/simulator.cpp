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

constexpr std::uint32_t kUsbCheckAnswer = 0x55;
constexpr std::uint32_t kNotPressed = 1;
constexpr std::uint32_t kDefaultSecurity = 3;

std::uint32_t baud_of(speed_t speed) {
  for (std::uint32_t baud : {9600u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 921600u})
    if (driver::termios_speed(baud) == speed) return baud;
  return 0;
}

// The rates the module itself can switch to.
bool module_rate(std::uint32_t baud) {
  return baud == 9600 || baud == 19200 || baud == 38400 || baud == 57600 || baud == 115200;
}

Clock::duration line_time(std::size_t bytes, std::uint32_t baud) {
  if (baud == 0) return {};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 10 * 1'000'000'000LL / baud);
}

std::runtime_error sys_error(const char* what) {
  return std::runtime_error(fmt::format("reader simulator: {}: {}", what, std::strerror(errno)));
}

Bytes ack(std::uint32_t parameter = 0) {
  auto p = protocol::encode_response(protocol::ResponseCode::Ack, parameter);
  return Bytes(p.begin(), p.end());
}
Bytes nack(NackCode code) {
  auto p = protocol::encode_response(protocol::ResponseCode::Nack, code.to_parameter());
  return Bytes(p.begin(), p.end());
}
Bytes nack(Kind kind) { return nack(NackCode{kind, 0}); }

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
  std::vector<std::optional<Bytes>> slots = std::vector<std::optional<Bytes>>(kSlotCount);
  std::optional<std::string> pressed;
  std::optional<std::string> captured;  // the image buffer: the last captured finger
  // What the host has seen of the finger since the last press / lift.
  bool captured_since_press = false;
  bool release_seen_since_lift = false;
  mutable std::condition_variable finger_seen;
  bool led = false;
  std::uint32_t security = kDefaultSecurity;
  std::uint32_t baud = 9600;
  std::optional<SlotPosition> enroll_slot;
  int enroll_stage = 0;  // the Enroll step expected next (1..3)
  std::vector<std::string> enroll_fingers;
  struct PendingNack {
    DeviceCommand command;
    NackCode code;
    int count;
  };
  std::vector<PendingNack> pending_nacks;
  struct ArmedFault {
    std::optional<DeviceCommand> command;
    std::size_t remaining;
    Fault fault;
  };
  std::vector<ArmedFault> armed;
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
  bool want_data = false;  // a SetTemplate data packet is due
  std::uint32_t data_parameter = 0;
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
  Bytes answer_locked(DeviceCommand command, std::uint32_t parameter);
  void send_answer(Bytes bytes, Clock::time_point arrived, std::uint32_t at_baud);
  bool host_connected() const;
  std::optional<std::uint32_t> host_baud() const;
  bool understands_host() const;
  void sleep_until(Clock::time_point when) const;
  void write_all(const Bytes& bytes);
  std::optional<SlotPosition> slot_holding(const Bytes& tpl, std::optional<SlotPosition> except) const;
  std::optional<Fault> take_fault(DeviceCommand command);
  std::size_t count_used() const {
    return static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](auto& s) { return s.has_value(); }));
  }
};

Simulator::Simulator(SimulatorOptions options) : state_(std::make_unique<State>()) {
  auto& st = *state_;
  st.baud = options.baud;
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
    if (auto speed = driver::termios_speed(st.baud)) {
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

Bytes Simulator::template_for(std::string_view finger) {
  // FNV-1a of the name seeds a splitmix64 stream.
  std::uint64_t seed = 0xcbf29ce484222325ULL;
  for (unsigned char c : finger) seed = (seed ^ c) * 0x100000001b3ULL;
  Bytes out(kTemplateLen);
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
  }
  return out;
}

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
      want_data = false;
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
  if (!host || *host != baud) return false;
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
      want_data = false;
    }
    line = emulate_line;
    rate = baud;
  }
  if (!understands_host()) {
    // At the wrong speed every byte is noise to the module.
    rx.clear();
    want_data = false;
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
    if (want_data) {
      if (rx.size() - pos < protocol::kTemplateFrameLen) break;
      std::span<const std::uint8_t> frame(rx.data() + pos, protocol::kTemplateFrameLen);
      pos += protocol::kTemplateFrameLen;
      want_data = false;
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
    rate = baud;
    quiet = silent;
    if (!packet) {
      answer = nack(Kind::CommErr);
    } else {
      command = static_cast<DeviceCommand>(packet->code);
      parameter = packet->parameter;
      log.push_back({command, parameter});
      if (auto fault = take_fault(command)) {
        switch (fault->kind) {
          case Fault::Kind::Nack: answer = nack(fault->nack); break;
          case Fault::Kind::Silence: quiet = true; break;
          case Fault::Kind::Garbage: answer = std::move(fault->garbage); break;
        }
      } else if (!quiet) {
        answer = answer_locked(command, parameter);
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
    rate = baud;
    auto decoded = protocol::decode_data(frame);
    const auto position = static_cast<SlotPosition>(data_parameter & 0xFFFF);
    // A zero upper half asks the module to refuse a template it already holds elsewhere.
    const bool check_duplicates = (data_parameter >> 16) == 0;
    if (!decoded || decoded->second.size() != kTemplateLen) {
      answer = nack(Kind::CommErr);
    } else if (auto other = check_duplicates ? slot_holding(decoded->second, position) : std::nullopt) {
      answer = nack(NackCode{Kind::DuplicatedId, *other});
    } else {
      slots[position] = std::move(decoded->second);
      answer = ack();
    }
  }
  send_answer(std::move(answer), seen, rate);
}

std::optional<SlotPosition> Simulator::State::slot_holding(const Bytes& tpl, std::optional<SlotPosition> except) const {
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i] && *slots[i] == tpl && (!except || *except != i)) return static_cast<SlotPosition>(i);
  return std::nullopt;
}

// Counts this command against every armed fault and hands out the first that fires.
std::optional<Fault> Simulator::State::take_fault(DeviceCommand command) {
  std::optional<Fault> fired;
  for (auto it = armed.begin(); it != armed.end();) {
    if (it->command && *it->command != command) {
      ++it;
      continue;
    }
    if (--it->remaining == 0) {
      if (!fired) fired = std::move(it->fault);
      it = armed.erase(it);
      continue;
    }
    ++it;
  }
  return fired;
}

// The module's answer to one command; state changes happen here.
Bytes Simulator::State::answer_locked(DeviceCommand command, std::uint32_t parameter) {
  for (auto it = pending_nacks.begin(); it != pending_nacks.end(); ++it) {
    if (it->command != command) continue;
    auto code = it->code;
    if (--it->count <= 0) pending_nacks.erase(it);
    return nack(code);
  }

  const bool in_range = parameter < kSlotCount;
  const auto position = static_cast<SlotPosition>(parameter);
  switch (command) {
    case DeviceCommand::Open:
    case DeviceCommand::Close:
      return ack();
    case DeviceCommand::UsbInternalCheck:
      return ack(kUsbCheckAnswer);
    case DeviceCommand::ChangeBaudrate:
      if (!module_rate(parameter)) return nack(Kind::InvalidBaudrate);
      // Acknowledged at the old rate; the switch happens once the answer is out.
      baud = parameter;
      return ack();
    case DeviceCommand::CmosLed:
      led = parameter != 0;
      return ack();
    case DeviceCommand::EnrollCount:
      return ack(static_cast<std::uint32_t>(count_used()));
    case DeviceCommand::CheckEnrolled:
      if (!in_range) return nack(Kind::InvalidPos);
      return slots[position] ? ack() : nack(Kind::IsNotUsed);
    case DeviceCommand::EnrollStart:
      if (!in_range) return nack(Kind::InvalidPos);
      if (slots[position]) return nack(Kind::IsAlreadyUsed);
      enroll_slot = position;
      enroll_stage = 1;
      enroll_fingers.clear();
      return ack();
    case DeviceCommand::Enroll1:
    case DeviceCommand::Enroll2:
    case DeviceCommand::Enroll3: {
      const int step = static_cast<int>(command) - static_cast<int>(DeviceCommand::Enroll1) + 1;
      if (!enroll_slot || enroll_stage != step) return nack(Kind::TurnErr);
      // Each step turns a fresh capture into part of the enrollment.
      if (!captured) return nack(Kind::BadFinger);
      enroll_fingers.push_back(*std::exchange(captured, std::nullopt));
      if (step < 3) {
        ++enroll_stage;
        return ack();
      }
      const auto target = *enroll_slot;
      enroll_slot.reset();
      enroll_stage = 0;
      if (!std::all_of(enroll_fingers.begin(), enroll_fingers.end(),
                       [&](const std::string& f) { return f == enroll_fingers.front(); }))
        return nack(Kind::EnrollFailed);
      auto tpl = Simulator::template_for(enroll_fingers.front());
      if (auto other = slot_holding(tpl, std::nullopt)) return nack(NackCode{Kind::DuplicatedId, *other});
      slots[target] = std::move(tpl);
      return ack();
    }
    case DeviceCommand::IsPressFinger:
      if (!pressed) {
        release_seen_since_lift = true;
        finger_seen.notify_all();
      }
      return ack(pressed ? 0 : kNotPressed);
    case DeviceCommand::Capture:
      if (!pressed) return nack(Kind::FingerIsNotPressed);
      captured = pressed;
      captured_since_press = true;
      finger_seen.notify_all();
      return ack();
    case DeviceCommand::Identify: {
      if (count_used() == 0) return nack(Kind::DbIsEmpty);
      if (!captured) return nack(Kind::BadFinger);
      auto found = slot_holding(Simulator::template_for(*captured), std::nullopt);
      return found ? ack(*found) : nack(Kind::IdentifyFailed);
    }
    case DeviceCommand::Verify:
      if (!in_range) return nack(Kind::InvalidPos);
      if (!slots[position]) return nack(Kind::IsNotUsed);
      if (!captured) return nack(Kind::BadFinger);
      return *slots[position] == Simulator::template_for(*captured) ? ack() : nack(Kind::VerifyFailed);
    case DeviceCommand::DeleteId:
      if (!in_range) return nack(Kind::InvalidPos);
      if (!slots[position]) return nack(Kind::IsNotUsed);
      slots[position].reset();
      return ack();
    case DeviceCommand::DeleteAll:
      if (count_used() == 0) return nack(Kind::DbIsEmpty);
      for (auto& s : slots) s.reset();
      return ack();
    case DeviceCommand::GetTemplate: {
      if (!in_range) return nack(Kind::InvalidPos);
      if (!slots[position]) return nack(Kind::IsNotUsed);
      Bytes out = ack();
      auto data = protocol::encode_data(*slots[position]);
      out.insert(out.end(), data.begin(), data.end());
      return out;
    }
    case DeviceCommand::SetTemplate:
      if ((parameter & 0xFFFF) >= kSlotCount) return nack(Kind::InvalidPos);
      want_data = true;
      data_parameter = parameter;
      return ack();
    case DeviceCommand::SetSecurityLevel:
      if (parameter < 1 || parameter > 5) return nack(Kind::InvalidParam);
      security = parameter;
      return ack();
    case DeviceCommand::GetSecurityLevel:
      return ack(security);
    default:
      return nack(Kind::InvalidParam);
  }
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
  state_->pressed = std::move(finger);
  state_->captured_since_press = false;
}

void Simulator::lift() {
  std::lock_guard lock(state_->m);
  state_->pressed.reset();
  state_->release_seen_since_lift = false;
}

bool Simulator::wait_captured(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->m);
  return state_->finger_seen.wait_for(lock, timeout, [this] { return state_->captured_since_press; });
}

bool Simulator::wait_release_seen(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->m);
  return state_->finger_seen.wait_for(lock, timeout, [this] { return state_->release_seen_since_lift; });
}

std::optional<std::string> Simulator::pressed_finger() const {
  std::lock_guard lock(state_->m);
  return state_->pressed;
}

void Simulator::nack_next(protocol::DeviceCommand command, protocol::NackCode code, int count) {
  if (count <= 0) return;
  std::lock_guard lock(state_->m);
  state_->pending_nacks.push_back({command, code, count});
}

void Simulator::fail_nth(std::optional<protocol::DeviceCommand> command, std::size_t n, Fault fault) {
  if (n == 0) return;
  std::lock_guard lock(state_->m);
  state_->armed.push_back({command, n, std::move(fault)});
}

std::size_t Simulator::armed_faults() const {
  std::lock_guard lock(state_->m);
  return state_->armed.size();
}

std::string Fault::describe() const {
  switch (kind) {
    case Kind::Nack: return "nack(" + nack.to_string() + ")";
    case Kind::Silence: return "silence";
    case Kind::Garbage: return "garbage";
  }
  return "fault";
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
  state_->baud = baud;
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
  return state_->slots[position];
}

void Simulator::set_slot(SlotPosition position, std::optional<Bytes> template_bytes) {
  std::lock_guard lock(state_->m);
  if (position < kSlotCount) state_->slots[position] = std::move(template_bytes);
}

std::size_t Simulator::enrolled_count() const {
  std::lock_guard lock(state_->m);
  return state_->count_used();
}

bool Simulator::led_on() const {
  std::lock_guard lock(state_->m);
  return state_->led;
}

std::uint32_t Simulator::security_level() const {
  std::lock_guard lock(state_->m);
  return state_->security;
}

std::uint32_t Simulator::baud() const {
  std::lock_guard lock(state_->m);
  return state_->baud;
}

std::string Simulator::status() const {
  std::lock_guard lock(state_->m);
  const auto& st = *state_;
  return fmt::format(
      "path={} baud={} finger={} led={} security={} enrolled={} silent={} delay_ms={} only_baud={} "
      "line_time={} commands={} answers={}",
      st.path, st.baud, st.pressed.value_or("none"), st.led ? "on" : "off", st.security, st.count_used(),
      st.silent ? "on" : "off", st.delay.count(), st.only_baud ? std::to_string(*st.only_baud) : "any",
      st.emulate_line ? "on" : "off", st.log.size(), st.answers);
}

}  // namespace whorlnode::reader_sim
