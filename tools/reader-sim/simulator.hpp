#pragma once
// The reader module (ReaderModel) behind a pseudo-terminal. The host
// opens device_path() like a real serial device; the simulator answers from
// its own thread, so blocking tests, coroutines and other processes can all
// talk to it.
//
// The reader keeps its own line speed (9600 by default) and only understands
// the host when the host's line speed matches it; otherwise it stays silent,
// as a real module receiving garbage does. ChangeBaudrate is acknowledged at
// the old speed and then takes effect.
//
// Inside: the Line (pseudo-terminal, its thread, line-time scheduling), the
// Responder on that thread with its Framer (receive buffer, pending data
// packet), and the state both share with this class under one lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/packet.hpp"
#include "reader-sim/reader_model.hpp"
#include "support/common_types.hpp"

namespace whorlnode::reader_sim {

// One command packet the simulator received and decoded. `command` holds the
// raw code even when it is not one of the known commands.
struct LoggedCommand {
  protocol::DeviceCommand command{};
  std::uint32_t parameter = 0;
  std::uint16_t code() const { return static_cast<std::uint16_t>(command); }
  bool operator==(const LoggedCommand&) const = default;
};

struct SimulatorOptions {
  std::uint32_t baud = 9600;
};

class Simulator {
 public:
  using CommandHook = std::function<void(protocol::DeviceCommand, std::uint32_t)>;

  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The pseudo-terminal's slave path, e.g. "/dev/pts/7".
  const std::string& device_path() const;

  // The template the reader produces for a finger; the same name always gives
  // the same 498 bytes, different names different bytes.
  static Bytes template_for(std::string_view finger) { return ReaderModel::template_for(finger); }

  // --- the scripted finger -------------------------------------------------
  void press(std::string finger);
  void lift();
  std::optional<std::string> pressed_finger() const;
  // For a script at the sensor, which must not outrun the host: waits until
  // the reader has captured the finger pressed last (at once when it already
  // has), or until the reader, asked whether a finger is down, has answered
  // "no" since the last lift. False on time-out.
  bool wait_captured(std::chrono::milliseconds timeout) const;
  bool wait_release_seen(std::chrono::milliseconds timeout) const;

  // --- fault injection -----------------------------------------------------
  // NACKs the next `count` packets of `command` with `code`, without effect.
  void nack_next(protocol::DeviceCommand command, protocol::NackCode code, int count = 1);
  // Counting from now, the `n`th command (1-based) of `command`, or of any
  // kind when none is named, meets `fault` instead of its normal answer.
  // Several faults may be armed at once; each fires once.
  void fail_nth(std::optional<protocol::DeviceCommand> command, std::size_t n, Fault fault);
  // Faults armed and not yet fired.
  std::size_t armed_faults() const;
  void disarm_faults();
  // A silent reader still reads (and logs) commands but never answers.
  void set_silent(bool silent);
  // Every answer goes out this long after its command arrived.
  void set_answer_delay(std::chrono::milliseconds delay);
  // Answers only while the host's line speed is this rate (and the reader's own).
  void answer_only_at_baud(std::optional<std::uint32_t> baud);
  // Writes these bytes to the host at once.
  void send_garbage(Bytes bytes);
  // Delays each answer by the time its bytes, and the command's, take on a
  // real line at the reader's speed (10 bits per byte).
  void set_emulate_line_time(bool on);
  // The reader's own line speed.
  void set_baud(std::uint32_t baud);
  // Called from the simulator's thread for every known command after it took
  // effect and before its answer is written (also while silent, when there is
  // neither effect nor answer); it may call the methods above (press, lift,
  // nack_next, send_garbage, ...).
  void on_command(CommandHook hook);

  // --- inspection ----------------------------------------------------------
  std::vector<LoggedCommand> command_log() const;
  // How many of `command` the log holds.
  std::size_t count(protocol::DeviceCommand command) const;
  void clear_command_log();
  // Answers (response packets) written so far, and a wait for a total.
  std::size_t answers_written() const;
  bool wait_for_answers(std::size_t total, std::chrono::milliseconds timeout) const;

  // Raw bytes read from the host so far, understood or not.
  std::size_t bytes_received() const;

  std::optional<Bytes> slot(SlotPosition position) const;
  // Puts a template into a slot (nullopt empties it).
  void set_slot(SlotPosition position, std::optional<Bytes> template_bytes);
  std::size_t enrolled_count() const;
  bool led_on() const;
  std::uint32_t security_level() const;
  std::uint32_t baud() const;
  // One line describing the state, for the control interface.
  std::string status() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace whorlnode::reader_sim
