#pragma once
// Cuts the host's bytes into the module's frames: 12-byte command packets,
// hunted for by their start codes as the module does after line noise, and
// the 504-byte data packet that follows an acknowledged SetTemplate. It keeps
// the bytes of an unfinished frame between reads, and whether the next frame
// is that data packet.
//
// One thread owns a framer (the line's), so neither needs a lock: nobody
// else may touch the receive buffer or the pending data packet. Others who
// want the link reset ask that thread to do it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/packet.hpp"
#include "support/common_types.hpp"

namespace whorlnode::reader_sim {

class Framer {
 public:
  using CommandFrame = std::span<const std::uint8_t, protocol::kPacketLen>;

  class Handler {
   public:
    virtual ~Handler() = default;
    // A command packet (its checksum not checked); true when the module now
    // takes the next frame as a data packet.
    virtual bool on_command(CommandFrame frame) = 0;
    // The data packet an acknowledged command asked for.
    virtual void on_data(std::span<const std::uint8_t> frame) = 0;
    // False once no further frame is to be handled (the simulator is closing).
    virtual bool accepting() const { return true; }
  };

  // Appends `bytes` and hands every complete frame to `handler`, in order.
  void feed(std::span<const std::uint8_t> bytes, Handler& handler);
  // Forgets the unfinished frame and a pending data packet: the host hung up,
  // spoke at another speed, or the module changed its own.
  void reset();

  bool data_pending() const { return data_pending_; }
  // Bytes kept for the next frame.
  std::size_t buffered() const { return rx_.size(); }

 private:
  Bytes rx_;
  bool data_pending_ = false;
};

}  // namespace whorlnode::reader_sim
