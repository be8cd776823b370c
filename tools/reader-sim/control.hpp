#pragma once
// The simulator's text control language, one command per line:
//   press <name> | lift | wait capture|release [ms] |
//   nack <Command> <NackName|number> [count] |
//   silent on|off | delay <ms> | only-baud <n>|any | garbage <hex> |
//   line-time on|off | baud <n> | status
// Used by the program's control socket; the answer is "ok", the status line,
// or "error: ..." .

#include <optional>
#include <string>
#include <string_view>

#include "protocol/packet.hpp"
#include "reader-sim/simulator.hpp"

namespace whorlnode::reader_sim {

std::string apply_control(Simulator& sim, std::string_view line);

// "Identify" -> DeviceCommand::Identify; a number (decimal or 0x..) is taken as a raw code.
std::optional<protocol::DeviceCommand> parse_command(std::string_view text);
// "IdentifyFailed" -> the code; a number (decimal or 0x..) is interpreted like a NACK parameter.
std::optional<protocol::NackCode> parse_nack(std::string_view text);

}  // namespace whorlnode::reader_sim
