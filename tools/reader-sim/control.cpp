/*
 * Drives a Simulator by lines of text. apply_control splits a line at white space, takes the first
 * word as the verb, checks the arguments and only then calls the simulator, so a malformed line
 * changes nothing. The parse helpers return nullopt unless the whole text fits, which the verbs
 * turn into an answer starting with "error:". Other answers are "ok" or, for "status", the
 * simulator's own text.
 */
#include "reader-sim/control.hpp"

#include <charconv>
#include <sstream>
#include <vector>

namespace whorlnode::reader_sim {
namespace {

// As long as the service waits for a finger.
constexpr std::uint64_t kDefaultFingerWaitMs = 30000;

// Reads decimal, or hex after "0x": "10" is 10, "0x10" is 16 and "010" is still 10. A bare "0x",
// trailing text as in "12ms" and values beyond 64 bits give nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<bool> parse_switch(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

// Spaces and colons are dropped wherever they stand, so "5A:A5 01" gives three bytes. An odd
// number of digits is refused; no digits at all give an empty result, which the caller must
// handle.
std::optional<Bytes> parse_hex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':') digits.push_back(c);
  if (digits.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    std::uint8_t byte = 0;
    auto [end, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
    // In "5G" the conversion succeeds with 5 but stops after one digit; comparing `end` catches
    // that.
    if (ec != std::errc{} || end != digits.data() + i + 2) return std::nullopt;
    out.push_back(byte);
  }
  return out;
}

}  // namespace

// A number up to 0xFFFF is taken as it is, even if no command has that code. A name must match
// exactly and is found by trying the codes 0 to 0xFF.
std::optional<protocol::DeviceCommand> parse_command(std::string_view text) {
  if (auto n = parse_number(text)) {
    if (*n > 0xFFFF) return std::nullopt;
    return static_cast<protocol::DeviceCommand>(*n);
  }
  for (std::uint32_t code = 0; code <= 0xFF; ++code)
    if (auto c = protocol::command_from_code(static_cast<std::uint16_t>(code)); c && protocol::command_name(*c) == text)
      return c;
  return std::nullopt;
}

// Works like parse_command: numbers of up to 32 bits pass unchecked, names are sought among the
// parameters 0x1001 to 0x1012, both included.
std::optional<protocol::NackCode> parse_nack(std::string_view text) {
  if (auto n = parse_number(text)) {
    if (*n > 0xFFFFFFFF) return std::nullopt;
    return protocol::NackCode::from_parameter(static_cast<std::uint32_t>(*n));
  }
  for (std::uint32_t p = 0x1001; p <= 0x1012; ++p) {
    auto code = protocol::NackCode::from_parameter(p);
    if (code.to_string() == text) return code;
  }
  return std::nullopt;
}

std::string apply_control(Simulator& sim, std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "error: empty command";
  const auto& verb = words[0];
  const auto argc = words.size() - 1;
  auto usage = [&](std::string_view form) { return "error: usage: " + std::string(form); };

  if (verb == "press") {
    if (argc != 1) return usage("press <name>");
    sim.press(words[1]);
  } else if (verb == "lift") {
    sim.lift();
  } else if (verb == "wait") {
    // A script at the sensor waits for the reader between its moves, as a
    // person watching the light would.
    const auto form = "wait capture|release [ms]";
    // The count is tested first, so words[1] is read only when it exists.
    if (argc < 1 || argc > 2 || (words[1] != "capture" && words[1] != "release")) return usage(form);
    // The default applies only when the time is left out; a bad number is a usage error. The limit
    // is one hour, and the call blocks until the simulator reports or the time is up.
    auto ms = argc == 2 ? parse_number(words[2]) : std::optional<std::uint64_t>(kDefaultFingerWaitMs);
    if (!ms || *ms > 3'600'000) return usage(form);
    const std::chrono::milliseconds timeout(*ms);
    if (words[1] == "capture") {
      if (!sim.wait_captured(timeout)) return "error: the reader took no image within " + std::to_string(*ms) + " ms";
    } else if (!sim.wait_release_seen(timeout)) {
      return "error: the reader did not find the sensor empty within " + std::to_string(*ms) + " ms";
    }
  } else if (verb == "nack") {
    if (argc < 2 || argc > 3) return usage("nack <Command> <NackName|number> [count]");
    auto command = parse_command(words[1]);
    if (!command) return "error: unknown command " + words[1];
    auto code = parse_nack(words[2]);
    if (!code) return "error: unknown NACK code " + words[2];
    auto count = argc == 3 ? parse_number(words[3]) : std::optional<std::uint64_t>(1);
    // The upper limit also keeps the cast to int below in range.
    if (!count || *count == 0 || *count > 1'000'000) return "error: bad count";
    sim.nack_next(*command, *code, static_cast<int>(*count));
  } else if (verb == "silent" || verb == "line-time") {
    // A wrong number of arguments becomes nullopt too, so one check covers both mistakes.
    auto on = argc == 1 ? parse_switch(words[1]) : std::nullopt;
    if (!on) return usage(verb + " on|off");
    if (verb == "silent")
      sim.set_silent(*on);
    else
      sim.set_emulate_line_time(*on);
  } else if (verb == "delay") {
    auto ms = argc == 1 ? parse_number(words[1]) : std::nullopt;
    if (!ms || *ms > 3'600'000) return usage("delay <ms>");
    sim.set_answer_delay(std::chrono::milliseconds(*ms));
  } else if (verb == "only-baud") {
    if (argc != 1) return usage("only-baud <n>|any");
    // "any" passes nullopt, which lifts the limit to one rate.
    if (words[1] == "any") {
      sim.answer_only_at_baud(std::nullopt);
    } else {
      auto baud = parse_number(words[1]);
      if (!baud || *baud == 0 || *baud > 4'000'000) return usage("only-baud <n>|any");
      sim.answer_only_at_baud(static_cast<std::uint32_t>(*baud));
    }
  } else if (verb == "baud") {
    auto baud = argc == 1 ? parse_number(words[1]) : std::nullopt;
    if (!baud || *baud == 0 || *baud > 4'000'000) return usage("baud <n>");
    sim.set_baud(static_cast<std::uint32_t>(*baud));
  } else if (verb == "garbage") {
    if (argc < 1) return usage("garbage <hex>");
    // Takes the raw line after the verb, 7 being the length of "garbage", so digits may be spaced
    // freely: "garbage 5A A5" sends two bytes.
    auto rest = line.substr(line.find("garbage") + 7);
    auto bytes = parse_hex(rest);
    if (!bytes || bytes->empty()) return "error: bad hex";
    sim.send_garbage(std::move(*bytes));
  } else if (verb == "status") {
    return sim.status();
  } else {
    return "error: unknown control command " + verb;
  }
  return "ok";
}

}  // namespace whorlnode::reader_sim
