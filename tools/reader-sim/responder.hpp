#pragma once
// The module's side of the conversation, run on the line's thread: bytes from
// the line go through the framer, each frame is answered by the module under
// the shared lock, and the answer goes back out on the line's schedule.

#include <span>

#include "reader-sim/framer.hpp"
#include "reader-sim/line.hpp"
#include "reader-sim/shared_state.hpp"

namespace whorlnode::reader_sim {

class Responder final : public Line::Receiver, private Framer::Handler {
 public:
  Responder(SharedState& shared, Line& line) : shared_(shared), line_(line) {}

  void on_bytes(std::span<const std::uint8_t> bytes, Line::Clock::time_point seen) override;
  void on_hang_up() override;

 private:
  bool on_command(Framer::CommandFrame frame) override;
  void on_data(std::span<const std::uint8_t> frame) override;
  bool accepting() const override { return !line_.stopping(); }

  // Whether the module hears the host: both at the module's speed, and at
  // the only speed it answers at, if one is set.
  bool understands_host() const;
  void send_answer(const Bytes& bytes, std::uint32_t at_baud);

  SharedState& shared_;
  Line& line_;
  // --- the line's thread only
  Framer framer_;
  // When the bytes being framed have arrived (on an emulated line, when
  // their last bit has).
  Line::Clock::time_point arrived_{};
};

}  // namespace whorlnode::reader_sim
