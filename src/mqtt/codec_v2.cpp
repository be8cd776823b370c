/*
 * Turns a v2 payload into a dispatcher request, a status query or an Invalid verdict carrying the
 * reason. The payload is parsed as JSON, parse_envelope picks the command and reads its fields,
 * and for a template sync convert_entries then checks and decodes the entries. Errors travel up as
 * CodecError and become text only in decode_v2, which pairs the outcome with the reply route.
 */
#include "mqtt/codec.hpp"

#include <expected>
#include <vector>

#include <fmt/format.h>

#include "mqtt/codec_fields.hpp"
#include "support/encoding.hpp"

// The v2 half of the codec: one JSON envelope names the command and carries
// its fields.

namespace whorlnode::mqtt {
namespace {

using dispatcher::Request;
namespace req = dispatcher::req;
using namespace fields;

// An entry whose shape has been checked but not its content: the position may still lie beyond the
// reader's slots and the template is still base64 text.
struct RawEntry {
  std::uint64_t position;
  std::string template_b64;
};

// The status command, which no dispatcher request stands for.
struct StatusQuery {};

// A finished request, the sync entries still to convert, or a status query.
using Parsed = std::variant<Request, std::vector<RawEntry>, StatusQuery>;
// What a v2 request asks for.
using V2Command = std::variant<Request, StatusQuery>;

CodecError malformed(std::string description) {
  return CodecError{CodecError::Kind::Malformed, std::move(description), 0};
}

// Expands to two statements and declares var in the surrounding scope, so it needs a braced block
// and cannot be the body of a bare if. The variable stays an expected, hence the dereferences
// after it. It fits only readers whose error is text, since that text is wrapped as Malformed.
#define WN_TRY(var, expr)                                \
  auto var = (expr);                                     \
  if (!var) return std::unexpected(malformed(var.error()))

// Unknown extra members are ignored, and fields are read in the order written, so the first bad
// one gives the reason.
std::expected<Parsed, CodecError> parse_envelope(const json& o) {
  if (!o.is_object()) return std::unexpected(malformed(not_an_object(o)));
  WN_TRY(command, required_string(o, "command"));
  const std::string& c = *command;

  if (c == "ping") return Request{req::Ping{}};
  if (c == "enroll_count") return Request{req::EnrollCount{}};
  if (c == "set_led") {
    WN_TRY(on, required_bool(o, "on"));
    return Request{req::SetLed{*on}};
  }
  if (c == "find_free_slot") return Request{req::FindFreeSlot{}};
  if (c == "delete_by_position" || c == "get_template") {
    // The range is checked in two steps with different errors. A position of 70000 fails here as a
    // Malformed field, while one from kSlotCount up to 65535 passes here and becomes
    // SlotOutOfRange below. The cast to SlotPosition must come after both.
    WN_TRY(position, required_unsigned(o, "position", 65535));
    if (*position >= kSlotCount)
      return std::unexpected(CodecError{CodecError::Kind::SlotOutOfRange, {}, static_cast<std::uint32_t>(*position)});
    auto slot = static_cast<SlotPosition>(*position);
    if (c == "get_template") return Request{req::GetTemplate{slot}};
    return Request{req::DeleteByPosition{slot}};
  }
  if (c == "delete_by_user") {
    WN_TRY(user, required_string(o, "user_id"));
    return Request{req::DeleteByUser{std::move(*user)}};
  }
  if (c == "delete_all") return Request{req::DeleteAll{}};
  if (c == "enroll_user") {
    WN_TRY(user, required_string(o, "user_id"));
    return Request{req::EnrollUser{std::move(*user)}};
  }
  if (c == "enroll_by_badge") {
    WN_TRY(badge, required_string(o, "badge"));
    WN_TRY(contract, required_string(o, "contract"));
    return Request{req::EnrollByBadge{std::move(*badge), std::move(*contract)}};
  }
  if (c == "set_security_level") {
    // Bounding the level at 255 here is what keeps the cast to eight bits from changing it.
    WN_TRY(level, required_unsigned(o, "level", 255));
    return Request{req::SetSecurityLevel{static_cast<std::uint8_t>(*level)}};
  }
  if (c == "identify_once") {
    WN_TRY(level, optional_level(o, "security_level"));
    return Request{req::IdentifyOnce{*level}};
  }
  // Both commands take the same fields, so they share the reading and differ only in the request
  // built.
  if (c == "verify_user" || c == "verify_last_capture") {
    WN_TRY(user, required_string(o, "user_id"));
    WN_TRY(level, optional_level(o, "security_level"));
    if (c == "verify_user") return Request{req::VerifyUser{std::move(*user), *level}};
    return Request{req::VerifyLastCapture{std::move(*user), *level}};
  }
  if (c == "verify_by_badge") {
    WN_TRY(badge, required_string(o, "badge"));
    WN_TRY(contract, required_string(o, "contract"));
    WN_TRY(level, optional_level(o, "security_level"));
    return Request{req::VerifyByBadge{std::move(*badge), std::move(*contract), *level}};
  }
  // Only the shape of the entries is checked here. A malformed third entry is therefore reported
  // even when the first names a slot out of range, since slots and base64 are looked at only after
  // this function has succeeded. An empty array is accepted and gives a sync with no entries.
  if (c == "sync_templates") {
    const json* entries = member(o, "entries");
    if (!entries) return std::unexpected(malformed(missing("entries")));
    if (!entries->is_array()) return std::unexpected(malformed(wrong_type("entries", "an array", *entries)));
    std::vector<RawEntry> raw;
    raw.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const json& e = (*entries)[i];
      // Puts the zero-based index in front of the reason, as in: entries[2]: missing field
      // "template".
      auto where = [i](const Fit& f) { return fmt::format("entries[{}]: {}", i, f); };
      if (!e.is_object()) return std::unexpected(malformed(where(not_an_object(e))));
      auto position = required_unsigned(e, "position", 65535);
      if (!position) return std::unexpected(malformed(where(position.error())));
      auto b64 = required_string(e, "template");
      if (!b64) return std::unexpected(malformed(where(b64.error())));
      raw.push_back(RawEntry{*position, std::move(*b64)});
    }
    return raw;
  }
  if (c == "sync_from_storage") return Request{req::SyncFromStorage{}};
  if (c == "reconcile") return Request{req::Reconcile{}};
  if (c == "status") return StatusQuery{};
  return std::unexpected(malformed(fmt::format("unknown command \"{}\"", c)));
}

#undef WN_TRY

// The whole envelope has been read; the entries are converted in order and
// the first failing one decides.
std::expected<Request, CodecError> convert_entries(std::vector<RawEntry> raw) {
  req::SyncTemplates sync;
  sync.entries.reserve(raw.size());
  for (auto& e : raw) {
    // The slot is tested before the base64, so an entry wrong in both ways is reported for its
    // slot. Any failure drops the entries already converted, so no partial sync is returned.
    if (e.position >= kSlotCount)
      return std::unexpected(CodecError{CodecError::Kind::SlotOutOfRange, {}, static_cast<std::uint32_t>(e.position)});
    auto bytes = support::base64_decode(e.template_b64);
    if (!bytes)
      return std::unexpected(
          malformed(fmt::format("sync entry at slot {}: base64 decode failed: {}", e.position, bytes.error())));
    sync.entries.push_back(SyncEntry{static_cast<SlotPosition>(e.position), std::move(*bytes)});
  }
  return Request{std::move(sync)};
}

// An empty payload counts as blank too, as the loop then finds nothing to object to.
bool is_blank(std::string_view payload) {
  for (char ch : payload) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\f' && ch != '\r') return false;
  }
  return true;
}

std::expected<V2Command, CodecError> decode_v2_request(std::string_view payload) {
  // This must precede the parser, for which a blank payload is not valid JSON; here it means a
  // ping.
  if (is_blank(payload)) return Request{req::Ping{}};
  auto parsed = support::parse_json_strict(payload);
  if (!parsed) {
    // Only syntax errors count as InvalidJson. Whatever else the strict parser refuses is reported
    // as Malformed, with the parser's own text.
    auto kind = parsed.error().kind == support::JsonError::Kind::Syntax ? CodecError::Kind::InvalidJson
                                                                         : CodecError::Kind::Malformed;
    return std::unexpected(CodecError{kind, parsed.error().text, 0});
  }
  auto envelope = parse_envelope(*parsed);
  if (!envelope) return std::unexpected(envelope.error());
  if (auto* request = std::get_if<Request>(&*envelope)) return std::move(*request);
  if (std::holds_alternative<StatusQuery>(*envelope)) return StatusQuery{};
  // With a request and a status query ruled out, the entry list is the only alternative left, so
  // this get cannot throw.
  auto sync = convert_entries(std::move(std::get<std::vector<RawEntry>>(*envelope)));
  if (!sync) return std::unexpected(std::move(sync.error()));
  return std::move(*sync);
}

}  // namespace

// The kind decides which member is used: the position for SlotOutOfRange, the description for the
// others.
std::string CodecError::message() const {
  switch (kind) {
    case Kind::InvalidJson: return "payload is not valid JSON: " + description;
    case Kind::Malformed: return "unknown command or malformed payload: " + description;
    case Kind::SlotOutOfRange:
      return fmt::format("slot position {} is out of range (must be 0..{})", position, kSlotCount);
  }
  return description;
}

Inbound decode_v2(std::string_view id, std::string_view payload) {
  // The route is built before decoding, so a payload that fails still yields a verdict that can be
  // answered. Exactly one of the returns below moves it on.
  route::V2 r{std::string(id)};
  auto command = decode_v2_request(payload);
  if (!command) return inbound::Invalid{std::move(r), command.error().message()};
  if (std::holds_alternative<StatusQuery>(*command)) return inbound::Status{std::move(r)};
  return inbound::Dispatch{std::move(std::get<Request>(*command)), std::move(r)};
}

}  // namespace whorlnode::mqtt
