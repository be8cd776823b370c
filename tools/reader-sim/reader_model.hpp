#pragma once
// The reader module itself, without its line: the template slots, the finger
// on the sensor and the last capture, the enrollment in progress, the light,
// the security level and line speed, and the faults armed against it. Plain
// data with the module's rules; the simulator owns one and guards it with its
// lock, and talks to the host for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/packet.hpp"
#include "support/common_types.hpp"

namespace whorlnode::reader_sim {

// What an armed fault does to the one command it hits. None of them has an
// effect on the module: a NACK answers without doing anything, silence
// answers nothing, garbage answers with bytes that are no packet.
struct Fault {
  enum class Kind : std::uint8_t { Nack, Silence, Garbage };
  Kind kind = Kind::Silence;
  protocol::NackCode nack{};
  Bytes garbage;

  static Fault nack_with(protocol::NackCode code) { return Fault{Kind::Nack, code, {}}; }
  static Fault silence() { return Fault{Kind::Silence, {}, {}}; }
  static Fault garbage_bytes(Bytes bytes) { return Fault{Kind::Garbage, {}, std::move(bytes)}; }
  // "nack(NoDevice)", "silence", "garbage"
  std::string describe() const;
};

inline constexpr std::uint32_t kDefaultSecurity = 3;

// Response packets as the module sends them.
Bytes ack(std::uint32_t parameter = 0);
Bytes nack(protocol::NackCode code);
Bytes nack(protocol::NackCode::Kind kind);

struct ReaderModel {
  // The template the module produces for a finger; the same name always gives
  // the same 498 bytes, different names different bytes.
  static Bytes template_for(std::string_view finger);

  struct Answer {
    Bytes bytes;  // for GetTemplate followed by its data packet
    // The module now takes the next frame as a data packet (an acknowledged
    // SetTemplate). Whoever cuts the host's bytes into frames keeps that
    // expectation; the module only says so.
    bool data_follows = false;
  };
  // The answer to one command; every state change of a command happens here.
  Answer answer(protocol::DeviceCommand command, std::uint32_t parameter);
  // The answer to the data packet that follows an acknowledged SetTemplate.
  Bytes accept_data(std::span<const std::uint8_t> frame);
  // Counts the command against every armed fault; the first that fires now.
  std::optional<Fault> take_fault(protocol::DeviceCommand command);
  std::optional<SlotPosition> slot_holding(const Bytes& tpl, std::optional<SlotPosition> except) const;
  std::size_t count_used() const;

  std::vector<std::optional<Bytes>> slots = std::vector<std::optional<Bytes>>(kSlotCount);
  std::optional<std::string> pressed;
  std::optional<std::string> captured;  // the image buffer: the last captured finger
  // What the host has seen of the finger since the last press / lift.
  bool captured_since_press = false;
  bool release_seen_since_lift = false;
  bool led = false;
  std::uint32_t security = kDefaultSecurity;
  std::uint32_t baud = 9600;
  std::optional<SlotPosition> enroll_slot;
  int enroll_stage = 0;  // the Enroll step expected next (1..3)
  std::vector<std::string> enroll_fingers;
  std::uint32_t data_parameter = 0;  // of the last acknowledged SetTemplate

  struct PendingNack {
    protocol::DeviceCommand command;
    protocol::NackCode code;
    int count;
  };
  std::vector<PendingNack> pending_nacks;
  struct ArmedFault {
    std::optional<protocol::DeviceCommand> command;
    std::size_t remaining;
    Fault fault;
  };
  std::vector<ArmedFault> armed;

 private:
  Bytes respond(protocol::DeviceCommand command, std::uint32_t parameter, bool& data_follows);
};

}  // namespace whorlnode::reader_sim
