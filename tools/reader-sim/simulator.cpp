/*
 * Test scripts steer and observe the simulated reader here, from threads other than the one that
 * answers the host. Settings are written under the shared lock and take effect when the responder
 * next reads them. The waits sleep on condition variables that the responder signals after it has
 * answered. Getters return copies, so a result stays valid but may be out of date once the lock is
 * released.
 */
#include "reader-sim/simulator.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "reader-sim/line.hpp"
#include "reader-sim/responder.hpp"
#include "reader-sim/shared_state.hpp"

namespace whorlnode::reader_sim {

// The control surface below only reads and sets the shared state under its
// lock; the line and the responder do the talking, on the line's thread.
struct Simulator::State {
  explicit State(std::uint32_t baud) : line(baud), responder(shared, line) { shared.model.baud = baud; }

  // Declaration order matters: the responder holds references to the two members above it, so it
  // is built last and destroyed first.
  SharedState shared;
  Line line;
  Responder responder;
};

// The speed is stored before the thread starts, which is why the State constructor can write it
// without the lock.
Simulator::Simulator(SimulatorOptions options) : state_(std::make_unique<State>(options.baud)) {
  state_->line.start(state_->responder);
}

// Stopped before the members go, because the line's thread calls into the responder and the shared
// state.
Simulator::~Simulator() { state_->line.stop(); }

const std::string& Simulator::device_path() const { return state_->line.path(); }

// ---------------------------------------------------------------- the finger

void Simulator::press(std::string finger) {
  state_->shared.locked([&](SharedState& s) {
    s.model.pressed = std::move(finger);
    // Cleared together with the new finger, so wait_captured cannot be satisfied by a capture of
    // the previous one. Lifting leaves this flag alone, so a capture can still be confirmed after
    // the finger is gone.
    s.model.captured_since_press = false;
  });
}

void Simulator::lift() {
  state_->shared.locked([](SharedState& s) {
    s.model.pressed.reset();
    s.model.release_seen_since_lift = false;
  });
}

std::optional<std::string> Simulator::pressed_finger() const {
  return state_->shared.locked([](const SharedState& s) { return s.model.pressed; });
}

bool Simulator::wait_captured(std::chrono::milliseconds timeout) const {
  auto& s = state_->shared;
  std::unique_lock lock(s.m);
  // The condition is tested before sleeping and again on each wake-up, which matters because the
  // responder signals after any normal answer, not just a capture. The lock is released during the
  // sleep, so the line's thread can go on.
  return s.finger_seen.wait_for(lock, timeout, [&] { return s.model.captured_since_press; });
}

bool Simulator::wait_release_seen(std::chrono::milliseconds timeout) const {
  auto& s = state_->shared;
  std::unique_lock lock(s.m);
  return s.finger_seen.wait_for(lock, timeout, [&] { return s.model.release_seen_since_lift; });
}

// ---------------------------------------------------------------- faults

void Simulator::nack_next(protocol::DeviceCommand command, protocol::NackCode code, int count) {
  if (count <= 0) return;
  // Calls add up: each appends its own entry instead of replacing an earlier one.
  state_->shared.locked([&](SharedState& s) { s.model.pending_nacks.push_back({command, code, count}); });
}

void Simulator::fail_nth(std::optional<protocol::DeviceCommand> command, std::size_t n, Fault fault) {
  // Counting starts at 1, so 0 names no command and is ignored.
  if (n == 0) return;
  state_->shared.locked([&](SharedState& s) { s.model.armed.push_back({command, n, std::move(fault)}); });
}

std::size_t Simulator::armed_faults() const {
  return state_->shared.locked([](const SharedState& s) { return s.model.armed.size(); });
}

void Simulator::disarm_faults() {
  // NACKs queued by nack_next are kept in a separate list and stay pending.
  state_->shared.locked([](SharedState& s) { s.model.armed.clear(); });
}

void Simulator::set_silent(bool silent) {
  state_->shared.locked([&](SharedState& s) { s.silent = silent; });
}

void Simulator::set_answer_delay(std::chrono::milliseconds delay) {
  state_->shared.locked([&](SharedState& s) { s.delay = delay; });
}

void Simulator::answer_only_at_baud(std::optional<std::uint32_t> baud) {
  state_->shared.locked([&](SharedState& s) { s.only_baud = baud; });
}

// Goes straight to the line, past the answer delay and the silent setting, and does not count as
// an answer.
void Simulator::send_garbage(Bytes bytes) { state_->line.write_all(bytes); }

void Simulator::set_emulate_line_time(bool on) {
  state_->shared.locked([&](SharedState& s) { s.emulate_line = on; });
}

void Simulator::set_baud(std::uint32_t baud) {
  state_->shared.locked([&](SharedState& s) {
    s.model.baud = baud;
    // The framer belongs to the line's thread, so it is not reset from here. Setting the flag
    // under the same lock as the speed lets on_bytes see both together.
    s.reset_link = true;
  });
}

void Simulator::on_command(CommandHook hook) {
  // An empty hook turns the calls off. The responder runs its own copy, so the old hook may still
  // be running, or about to run, after this returns.
  state_->shared.locked([&](SharedState& s) { s.hook = std::move(hook); });
}

// ---------------------------------------------------------------- inspection

std::vector<LoggedCommand> Simulator::command_log() const {
  return state_->shared.locked([](const SharedState& s) { return s.log; });
}

std::size_t Simulator::count(protocol::DeviceCommand command) const {
  return state_->shared.locked([&](const SharedState& s) {
    return static_cast<std::size_t>(
        std::count_if(s.log.begin(), s.log.end(), [&](const LoggedCommand& c) { return c.command == command; }));
  });
}

void Simulator::clear_command_log() {
  state_->shared.locked([](SharedState& s) { s.log.clear(); });
}

std::size_t Simulator::answers_written() const {
  return state_->shared.locked([](const SharedState& s) { return s.answers; });
}

bool Simulator::wait_for_answers(std::size_t total, std::chrono::milliseconds timeout) const {
  auto& s = state_->shared;
  std::unique_lock lock(s.m);
  // The total counts from construction and is not reset by clear_command_log. To wait for one more
  // answer after answers_written() gave 3, pass 4. Answers to data packets count too, so the total
  // can exceed the number of logged commands.
  return s.answered.wait_for(lock, timeout, [&] { return s.answers >= total; });
}

std::size_t Simulator::bytes_received() const {
  return state_->shared.locked([](const SharedState& s) { return s.received; });
}

std::optional<Bytes> Simulator::slot(SlotPosition position) const {
  return state_->shared.locked([&](const SharedState& s) -> std::optional<Bytes> {
    // A position out of range reads the same as an empty slot.
    if (position >= kSlotCount) return std::nullopt;
    return s.model.slots[position];
  });
}

void Simulator::set_slot(SlotPosition position, std::optional<Bytes> template_bytes) {
  state_->shared.locked([&](SharedState& s) {
    // A position out of range is ignored without notice.
    if (position < kSlotCount) s.model.slots[position] = std::move(template_bytes);
  });
}

std::size_t Simulator::enrolled_count() const {
  return state_->shared.locked([](const SharedState& s) { return s.model.count_used(); });
}

bool Simulator::led_on() const {
  return state_->shared.locked([](const SharedState& s) { return s.model.led; });
}

std::uint32_t Simulator::security_level() const {
  return state_->shared.locked([](const SharedState& s) { return s.model.security; });
}

std::uint32_t Simulator::baud() const {
  return state_->shared.locked([](const SharedState& s) { return s.model.baud; });
}

std::string Simulator::status() const {
  const std::string& path = state_->line.path();
  // One lock covers all the values, so the line describes a single moment and not a mix of states
  // from before and after a command.
  return state_->shared.locked([&](const SharedState& s) {
    return fmt::format(
        "path={} baud={} finger={} led={} security={} enrolled={} silent={} delay_ms={} only_baud={} "
        "line_time={} commands={} answers={}",
        path, s.model.baud, s.model.pressed.value_or("none"), s.model.led ? "on" : "off", s.model.security,
        s.model.count_used(), s.silent ? "on" : "off", s.delay.count(),
        s.only_baud ? std::to_string(*s.only_baud) : "any", s.emulate_line ? "on" : "off", s.log.size(), s.answers);
  });
}

}  // namespace whorlnode::reader_sim
