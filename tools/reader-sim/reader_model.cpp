/*
 * Answers the module's commands from state held in memory. answer() runs respond(), which first
 * spends a queued NACK for the command and otherwise applies the command's own rules;
 * accept_data() completes a SetTemplate using the parameter that command left behind. Fingers are
 * just names: template_for() turns a name into fixed bytes, and matching means comparing stored
 * bytes with recomputed ones. take_fault() stands apart, as it only reports a fault that is due
 * and leaves acting on it to its caller.
 */
#include "reader-sim/reader_model.hpp"

#include <algorithm>
#include <utility>

namespace whorlnode::reader_sim {
namespace {

using protocol::DeviceCommand;
using protocol::NackCode;
using Kind = NackCode::Kind;

constexpr std::uint32_t kUsbCheckAnswer = 0x55;
// IsPressFinger answers 0 while a finger is down, so nonzero means absence.
constexpr std::uint32_t kNotPressed = 1;

// The rates the module itself can switch to.
bool module_rate(std::uint32_t baud) {
  return baud == 9600 || baud == 19200 || baud == 38400 || baud == 57600 || baud == 115200;
}

}  // namespace

Bytes ack(std::uint32_t parameter) {
  auto p = protocol::encode_response(protocol::ResponseCode::Ack, parameter);
  return Bytes(p.begin(), p.end());
}

Bytes nack(NackCode code) {
  auto p = protocol::encode_response(protocol::ResponseCode::Nack, code.to_parameter());
  return Bytes(p.begin(), p.end());
}

Bytes nack(Kind kind) { return nack(NackCode{kind, 0}); }

std::string Fault::describe() const {
  switch (kind) {
    case Kind::Nack: return "nack(" + nack.to_string() + ")";
    case Kind::Silence: return "silence";
    case Kind::Garbage: return "garbage";
  }
  return "fault";
}

Bytes ReaderModel::template_for(std::string_view finger) {
  // FNV-1a of the name seeds a splitmix64 stream.
  std::uint64_t seed = 0xcbf29ce484222325ULL;
  for (unsigned char c : finger) seed = (seed ^ c) * 0x100000001b3ULL;
  Bytes out(kTemplateLen);
  std::uint64_t x = seed;
  // Each round yields eight bytes, lowest first. For 498 bytes, 62 rounds fill 496 and the inner
  // bound lets the 63rd write only the last two.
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

std::size_t ReaderModel::count_used() const {
  return static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](auto& s) { return s.has_value(); }));
}

// Returns the lowest matching slot. accept_data() excludes its target, so writing a slot's own
// template back is no duplicate.
std::optional<SlotPosition> ReaderModel::slot_holding(const Bytes& tpl, std::optional<SlotPosition> except) const {
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i] && *slots[i] == tpl && (!except || *except != i)) return static_cast<SlotPosition>(i);
  return std::nullopt;
}

// Counts this command against every armed fault and hands out the first that fires.
std::optional<Fault> ReaderModel::take_fault(DeviceCommand command) {
  std::optional<Fault> fired;
  for (auto it = armed.begin(); it != armed.end();) {
    // A fault armed without a command counts every command.
    if (it->command && *it->command != command) {
      ++it;
      continue;
    }
    // A count of 3 lets two matching commands pass and hits the third. It must start at 1 or more,
    // as zero would wrap around.
    if (--it->remaining == 0) {
      // When several fall due on the same command, the earliest armed is returned and the others
      // are erased with it.
      if (!fired) fired = std::move(it->fault);
      it = armed.erase(it);
      continue;
    }
    ++it;
  }
  return fired;
}

ReaderModel::Answer ReaderModel::answer(DeviceCommand command, std::uint32_t parameter) {
  Answer out;
  out.bytes = respond(command, parameter, out.data_follows);
  return out;
}

// The module's answer to one command; state changes happen here.
Bytes ReaderModel::respond(DeviceCommand command, std::uint32_t parameter, bool& data_follows) {
  // Queued refusals come before any rule below, so a refused command changes nothing else. A count
  // of 2 refuses two commands; the code is copied first because erase() invalidates the iterator.
  for (auto it = pending_nacks.begin(); it != pending_nacks.end(); ++it) {
    if (it->command != command) continue;
    auto code = it->code;
    if (--it->count <= 0) pending_nacks.erase(it);
    return nack(code);
  }

  // Tested on the full parameter; position may index slots only after this check.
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
      // Replaces any enrollment in progress, whereas a refused EnrollStart leaves it running.
      enroll_slot = position;
      enroll_stage = 1;
      enroll_fingers.clear();
      return ack();
    case DeviceCommand::Enroll1:
    case DeviceCommand::Enroll2:
    case DeviceCommand::Enroll3: {
      // Relies on the three Enroll codes being consecutive: Enroll2 gives 2.
      const int step = static_cast<int>(command) - static_cast<int>(DeviceCommand::Enroll1) + 1;
      // A step out of turn keeps the stage and the capture, so the host can still send the
      // expected one.
      if (!enroll_slot || enroll_stage != step) return nack(Kind::TurnErr);
      // Each step turns a fresh capture into part of the enrollment.
      if (!captured) return nack(Kind::BadFinger);
      // Taking the capture empties the image buffer, so the next step needs another Capture first.
      enroll_fingers.push_back(*std::exchange(captured, std::nullopt));
      if (step < 3) {
        ++enroll_stage;
        return ack();
      }
      // The enrollment is closed before its result is judged; after differing fingers or a
      // duplicate the host must begin again with EnrollStart.
      const auto target = *enroll_slot;
      enroll_slot.reset();
      enroll_stage = 0;
      if (!std::all_of(enroll_fingers.begin(), enroll_fingers.end(),
                       [&](const std::string& f) { return f == enroll_fingers.front(); }))
        return nack(Kind::EnrollFailed);
      auto tpl = template_for(enroll_fingers.front());
      if (auto other = slot_holding(tpl, std::nullopt)) return nack(NackCode{Kind::DuplicatedId, *other});
      slots[target] = std::move(tpl);
      return ack();
    }
    case DeviceCommand::IsPressFinger:
      if (!pressed) release_seen_since_lift = true;
      return ack(pressed ? 0 : kNotPressed);
    case DeviceCommand::Capture:
      if (!pressed) return nack(Kind::FingerIsNotPressed);
      // A copy, so Identify and Verify still work on this finger after it is lifted.
      captured = pressed;
      captured_since_press = true;
      return ack();
    case DeviceCommand::Identify: {
      // Comes before the capture check: with no templates the answer is DbIsEmpty even if nothing
      // was captured.
      if (count_used() == 0) return nack(Kind::DbIsEmpty);
      if (!captured) return nack(Kind::BadFinger);
      auto found = slot_holding(template_for(*captured), std::nullopt);
      return found ? ack(*found) : nack(Kind::IdentifyFailed);
    }
    case DeviceCommand::Verify:
      if (!in_range) return nack(Kind::InvalidPos);
      if (!slots[position]) return nack(Kind::IsNotUsed);
      if (!captured) return nack(Kind::BadFinger);
      return *slots[position] == template_for(*captured) ? ack() : nack(Kind::VerifyFailed);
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
      // The acknowledgement and the data packet leave as one run of bytes.
      Bytes out = ack();
      auto data = protocol::encode_data(*slots[position]);
      out.insert(out.end(), data.begin(), data.end());
      return out;
    }
    case DeviceCommand::SetTemplate:
      // The low 16 bits name the slot and the upper half steers the duplicate check in
      // accept_data(): 0x00010005 means slot 5, unchecked.
      if ((parameter & 0xFFFF) >= kSlotCount) return nack(Kind::InvalidPos);
      data_follows = true;
      data_parameter = parameter;
      return ack();
    case DeviceCommand::SetSecurityLevel:
      if (parameter < 1 || parameter > 5) return nack(Kind::InvalidParam);
      // Only stored and reported; Identify and Verify compare exact bytes at each level.
      security = parameter;
      return ack();
    case DeviceCommand::GetSecurityLevel:
      return ack(security);
    default:
      return nack(Kind::InvalidParam);
  }
}

Bytes ReaderModel::accept_data(std::span<const std::uint8_t> frame) {
  auto decoded = protocol::decode_data(frame);
  // SetTemplate checked this slot's range before storing the parameter, so it is not checked
  // again.
  const auto position = static_cast<SlotPosition>(data_parameter & 0xFFFF);
  // A zero upper half asks the module to refuse a template it already holds elsewhere.
  const bool check_duplicates = (data_parameter >> 16) == 0;
  if (!decoded || decoded->second.size() != kTemplateLen) return nack(Kind::CommErr);
  if (auto other = check_duplicates ? slot_holding(decoded->second, position) : std::nullopt)
    return nack(NackCode{Kind::DuplicatedId, *other});
  // Overwrites a slot already in use; both refusals above leave its old template in place.
  slots[position] = std::move(decoded->second);
  return ack();
}

}  // namespace whorlnode::reader_sim
