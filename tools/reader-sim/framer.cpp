/*
 * Appends each read to one buffer and walks it with a cursor, choosing before each frame between a
 * fixed-length data packet and a start-code hunt by what on_command() last returned.
 */
#include "reader-sim/framer.hpp"

#include <algorithm>

namespace whorlnode::reader_sim {

void Framer::feed(std::span<const std::uint8_t> bytes, Handler& handler) {
  rx_.insert(rx_.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  while (handler.accepting()) {
    if (data_pending_) {
      if (rx_.size() - pos < protocol::kTemplateFrameLen) break;
      std::span<const std::uint8_t> frame(rx_.data() + pos, protocol::kTemplateFrameLen);
      pos += protocol::kTemplateFrameLen;
      data_pending_ = false;
      handler.on_data(frame);
      continue;
    }
    // Hunt for the start codes, as the module does after line noise.
    while (pos < rx_.size() && rx_[pos] != 0x55) ++pos;
    // A lone 0x55 at the end is kept, as its 0xAA may come with the next read; in 55 55 AA only
    // the first byte is dropped.
    if (rx_.size() - pos >= 2 && rx_[pos + 1] != 0xAA) {
      ++pos;
      continue;
    }
    if (rx_.size() - pos < protocol::kPacketLen) break;
    CommandFrame frame(rx_.data() + pos, protocol::kPacketLen);
    pos += protocol::kPacketLen;
    data_pending_ = handler.on_command(frame);
  }
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, rx_.size())));
}

void Framer::reset() {
  rx_.clear();
  data_pending_ = false;
}

}  // namespace whorlnode::reader_sim
