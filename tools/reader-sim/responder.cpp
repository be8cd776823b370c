/*
 * Host bytes are counted, dropped when the speeds do not match, and otherwise fed to the framer,
 * which calls back with a command or a data frame. Both callbacks work out the answer under the
 * shared lock and send it after letting go. The mutex is not recursive, so the hook, which may
 * call the simulator's own methods, has to run unlocked too.
 */
#include "reader-sim/responder.hpp"

#include <optional>
#include <utility>

namespace whorlnode::reader_sim {
namespace {

using protocol::DeviceCommand;
using Kind = protocol::NackCode::Kind;

}  // namespace

void Responder::on_bytes(std::span<const std::uint8_t> bytes, Line::Clock::time_point seen) {
  bool emulate = false;
  std::uint32_t rate = 0;
  bool reset = false;
  shared_.locked([&](SharedState& s) {
    s.received += bytes.size();
    // Read and cleared under one lock, so a speed change drops the held bytes once and a later
    // request is not lost.
    reset = std::exchange(s.reset_link, false);
    emulate = s.emulate_line;
    rate = s.model.baud;
  });
  if (reset) framer_.reset();
  if (!understands_host()) {
    // At the wrong speed every byte is noise to the module.
    framer_.reset();
    return;
  }
  // Set before feeding, because the answers sent from the framer's callbacks are timed from it.
  arrived_ = line_.arrival(bytes.size(), seen, emulate ? std::optional(rate) : std::nullopt);
  framer_.feed(bytes, *this);
}

void Responder::on_hang_up() {
  // A half-received frame dies with the connection.
  framer_.reset();
}

bool Responder::understands_host() const {
  const auto host = line_.host_baud();
  return shared_.locked([&](const SharedState& s) {
    if (!host || *host != s.model.baud) return false;
    return !s.only_baud || *s.only_baud == *host;
  });
}

bool Responder::on_command(Framer::CommandFrame frame) {
  const auto packet = protocol::decode_command(frame);
  std::uint32_t rate = 0;
  ReaderModel::Answer answer;
  Simulator::CommandHook call;
  bool quiet = false;
  DeviceCommand command{};
  std::uint32_t parameter = 0;
  shared_.locked([&](SharedState& s) {
    rate = s.model.baud;  // the answer goes out at the speed the command came in
    quiet = s.silent;
    // An undecodable packet is neither logged nor passed to the hook, since `call` stays empty.
    if (!packet) {
      answer.bytes = nack(Kind::CommErr);
      return;
    }
    command = static_cast<DeviceCommand>(packet->code);
    parameter = packet->parameter;
    s.log.push_back({command, parameter});
    // Asked even while silent, so a silent reader still uses up its faults. A fault that fires
    // skips the model's answer, so the command has no effect.
    if (auto fault = s.model.take_fault(command)) {
      switch (fault->kind) {
        case Fault::Kind::Nack: answer.bytes = nack(fault->nack); break;
        case Fault::Kind::Silence: quiet = true; break;
        case Fault::Kind::Garbage: answer.bytes = std::move(fault->garbage); break;
      }
    } else if (!quiet) {
      answer = s.model.answer(command, parameter);
      s.finger_seen.notify_all();
    }
    // A copy, so the hook can safely replace itself while it runs.
    if (protocol::command_from_code(packet->code)) call = s.hook;
  });
  if (call) call(command, parameter);
  if (!quiet) send_answer(answer.bytes, rate);
  return answer.data_follows;
}

void Responder::on_data(std::span<const std::uint8_t> frame) {
  std::uint32_t rate = 0;
  Bytes answer;
  shared_.locked([&](SharedState& s) {
    rate = s.model.baud;
    answer = s.model.accept_data(frame);
  });
  send_answer(answer, rate);
}

void Responder::send_answer(const Bytes& bytes, std::uint32_t at_baud) {
  std::chrono::milliseconds delay{};
  bool emulate = false;
  shared_.locked([&](const SharedState& s) {
    delay = s.delay;
    emulate = s.emulate_line;
  });
  // Due from arrival, not from now: with a 50 ms delay, a hook taking 20 ms leaves 30 ms. A failed
  // send is not counted.
  if (!line_.send(bytes, arrived_ + delay, emulate ? std::optional(at_baud) : std::nullopt)) return;
  shared_.locked([](SharedState& s) {
    ++s.answers;
    s.answered.notify_all();
  });
}

}  // namespace whorlnode::reader_sim
