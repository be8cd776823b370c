#include "mqtt/codec.hpp"

#include <expected>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "support/encoding.hpp"
#include "support/json.hpp"

namespace whorlnode::mqtt {
namespace {

using nlohmann::json;
using dispatcher::Request;
namespace req = dispatcher::req;

// A description of why a JSON value does not fit the expected shape.
using Fit = std::string;
template <class T>
using Fitted = std::expected<T, Fit>;

std::string_view type_of(const json& v) { return support::json_type_name(v); }

Fit wrong_type(std::string_view field, std::string_view expected, const json& got) {
  return fmt::format("field \"{}\": expected {}, got {}", field, expected, type_of(got));
}

Fit missing(std::string_view field) { return fmt::format("missing field \"{}\"", field); }

const json* member(const json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// An integer in 0..=max. Negative and too-large integers are out of range;
// fractions, strings and the rest are the wrong type.
Fitted<std::uint64_t> unsigned_field(const json& v, std::string_view field, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("field \"{}\": {} is out of range (0..={})", field, n, max));
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected(fmt::format("field \"{}\": {} is out of range (0..={})", field, n, max));
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(wrong_type(field, fmt::format("an integer 0..={}", max), v));
}

Fitted<std::uint64_t> required_unsigned(const json& o, std::string_view field, std::uint64_t max) {
  const json* v = member(o, field);
  if (!v) return std::unexpected(missing(field));
  return unsigned_field(*v, field, max);
}

Fitted<std::string> required_string(const json& o, std::string_view field) {
  const json* v = member(o, field);
  if (!v) return std::unexpected(missing(field));
  if (!v->is_string()) return std::unexpected(wrong_type(field, "a string", *v));
  return v->get<std::string>();
}

Fitted<bool> required_bool(const json& o, std::string_view field) {
  const json* v = member(o, field);
  if (!v) return std::unexpected(missing(field));
  if (!v->is_boolean()) return std::unexpected(wrong_type(field, "a boolean", *v));
  return v->get<bool>();
}

// Absent and null both mean "no level".
Fitted<std::optional<std::uint8_t>> optional_level(const json& o, std::string_view field) {
  const json* v = member(o, field);
  if (!v || v->is_null()) return std::optional<std::uint8_t>{};
  auto n = unsigned_field(*v, field, 255);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint8_t>{static_cast<std::uint8_t>(*n)};
}

// Absent and null both mean "not given".
Fitted<std::optional<std::string>> optional_string(const json& o, std::string_view field) {
  const json* v = member(o, field);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(field, "a string or null", *v));
  return std::optional<std::string>{v->get<std::string>()};
}

Fit not_an_object(const json& v) { return fmt::format("expected an object, got {}", type_of(v)); }

// ---- v2 -----------------------------------------------------------------------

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

#define WN_TRY(var, expr)                                \
  auto var = (expr);                                     \
  if (!var) return std::unexpected(malformed(var.error()))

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
    WN_TRY(level, required_unsigned(o, "level", 255));
    return Request{req::SetSecurityLevel{static_cast<std::uint8_t>(*level)}};
  }
  if (c == "identify_once") {
    WN_TRY(level, optional_level(o, "security_level"));
    return Request{req::IdentifyOnce{*level}};
  }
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
  if (c == "sync_templates") {
    const json* entries = member(o, "entries");
    if (!entries) return std::unexpected(malformed(missing("entries")));
    if (!entries->is_array()) return std::unexpected(malformed(wrong_type("entries", "an array", *entries)));
    std::vector<RawEntry> raw;
    raw.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const json& e = (*entries)[i];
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

bool is_blank(std::string_view payload) {
  for (char ch : payload) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\f' && ch != '\r') return false;
  }
  return true;
}

std::expected<V2Command, CodecError> decode_v2_request(std::string_view payload) {
  if (is_blank(payload)) return Request{req::Ping{}};
  auto parsed = support::parse_json_strict(payload);
  if (!parsed) {
    auto kind = parsed.error().kind == support::JsonError::Kind::Syntax ? CodecError::Kind::InvalidJson
                                                                         : CodecError::Kind::Malformed;
    return std::unexpected(CodecError{kind, parsed.error().text, 0});
  }
  auto envelope = parse_envelope(*parsed);
  if (!envelope) return std::unexpected(envelope.error());
  if (auto* request = std::get_if<Request>(&*envelope)) return std::move(*request);
  if (std::holds_alternative<StatusQuery>(*envelope)) return StatusQuery{};
  auto sync = convert_entries(std::move(std::get<std::vector<RawEntry>>(*envelope)));
  if (!sync) return std::unexpected(std::move(sync.error()));
  return std::move(*sync);
}

bool is_v2_request_topic(std::string_view topic) {
  return topic.size() >= topics::kV2RequestPrefix.size() && topic.starts_with(topics::kV2RequestPrefix);
}

// ---- legacy -------------------------------------------------------------------

struct Identity {
  std::optional<std::string> user;
  std::optional<std::string> badge;
  std::optional<std::string> contract;
  std::optional<std::uint8_t> security_level;
};

Fitted<Identity> parse_identity(std::string_view payload, bool with_level) {
  auto parsed = support::parse_json_strict(payload);
  if (!parsed) return std::unexpected(parsed.error().text);
  const json& o = *parsed;
  if (!o.is_object()) return std::unexpected(not_an_object(o));
  Identity id;
  auto user = optional_string(o, "user");
  if (!user) return std::unexpected(user.error());
  auto badge = optional_string(o, "badge");
  if (!badge) return std::unexpected(badge.error());
  auto contract = optional_string(o, "contract");
  if (!contract) return std::unexpected(contract.error());
  id.user = std::move(*user);
  id.badge = std::move(*badge);
  id.contract = std::move(*contract);
  if (with_level) {
    auto level = optional_level(o, "security_level");
    if (!level) return std::unexpected(level.error());
    id.security_level = *level;
  }
  return id;
}

Inbound legacy_invalid(std::string_view topic, std::string reason) {
  return inbound::Invalid{route::Legacy{std::string(topic)}, std::move(reason)};
}

Inbound decode_enroll(std::string_view payload) {
  auto id = parse_identity(payload, false);
  if (!id) return legacy_invalid(topics::kEnroll, "enroll payload malformed: " + id.error());
  route::Legacy r{std::string(topics::kEnroll)};
  if (id->badge && id->contract)
    return inbound::Enroll{req::EnrollByBadge{std::move(*id->badge), std::move(*id->contract)}, std::move(r)};
  if (id->user) return inbound::Enroll{req::EnrollUser{std::move(*id->user)}, std::move(r)};
  return legacy_invalid(topics::kEnroll, "enroll payload must have 'user' or 'badge'+'contract'");
}

Inbound decode_verify(std::string_view payload) {
  auto id = parse_identity(payload, true);
  if (!id) return legacy_invalid(topics::kVerifyUser, "verify_user payload malformed: " + id.error());
  route::Legacy r{std::string(topics::kVerifyUser)};
  if (id->badge && id->contract)
    return inbound::Dispatch{
        req::VerifyByBadge{std::move(*id->badge), std::move(*id->contract), id->security_level}, std::move(r)};
  if (id->user) return inbound::Dispatch{req::VerifyUser{std::move(*id->user), id->security_level}, std::move(r)};
  return legacy_invalid(topics::kVerifyUser, "verify_user payload must have 'user' or 'badge'+'contract'");
}

Inbound decode_delete_one(std::string_view payload) {
  auto parsed = support::parse_json_strict(payload);
  std::optional<std::uint64_t> slot;
  if (parsed) {
    if (parsed->is_number_unsigned()) {
      slot = parsed->get<std::uint64_t>();
    } else if (parsed->is_number_integer() && parsed->get<std::int64_t>() >= 0) {
      slot = static_cast<std::uint64_t>(parsed->get<std::int64_t>());
    }
  }
  if (!slot || *slot > 65535)
    return legacy_invalid(topics::kDeleteOne, "delete/one payload must be a non-negative integer");
  if (*slot >= kSlotCount) return legacy_invalid(topics::kDeleteOne, fmt::format("slot {} out of range", *slot));
  return inbound::Dispatch{req::DeleteByPosition{static_cast<SlotPosition>(*slot)},
                           route::Legacy{std::string(topics::kDeleteOne)}};
}

Inbound legacy_dispatch(Request request, std::string_view topic) {
  return inbound::Dispatch{std::move(request), route::Legacy{std::string(topic)}};
}

bool is_legacy_topic(std::string_view topic) {
  for (auto t : {topics::kPing, topics::kEnable, topics::kDisable, topics::kEnroll, topics::kCancelEnroll,
                 topics::kDeleteAll, topics::kDeleteOne, topics::kAddData, topics::kVerifyUser}) {
    if (topic == t) return true;
  }
  return false;
}

}  // namespace

std::string CodecError::message() const {
  switch (kind) {
    case Kind::InvalidJson: return "payload is not valid JSON: " + description;
    case Kind::Malformed: return "unknown command or malformed payload: " + description;
    case Kind::SlotOutOfRange:
      return fmt::format("slot position {} is out of range (must be 0..{})", position, kSlotCount);
  }
  return description;
}

std::size_t publish_packet_size(std::string_view topic, std::size_t payload_size, int qos) {
  std::size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload_size;
  std::size_t length_bytes = 1;
  for (std::size_t r = remaining; r >= 128; r /= 128) ++length_bytes;
  return 1 + length_bytes + remaining;
}

Inbound decode(std::string_view topic, std::string_view payload) {
  if (is_v2_request_topic(topic)) {
    route::V2 r{std::string(topic.substr(topics::kV2RequestPrefix.size()))};
    auto command = decode_v2_request(payload);
    if (!command) return inbound::Invalid{std::move(r), command.error().message()};
    if (std::holds_alternative<StatusQuery>(*command)) return inbound::Status{std::move(r)};
    return inbound::Dispatch{std::move(std::get<Request>(*command)), std::move(r)};
  }
  if (topic == topics::kPing) return legacy_dispatch(req::Ping{}, topic);
  if (topic == topics::kEnable) return inbound::Enable{};
  if (topic == topics::kDisable || topic == topics::kCancelEnroll) return inbound::Disable{};
  if (topic == topics::kEnroll) return decode_enroll(payload);
  if (topic == topics::kDeleteAll) return legacy_dispatch(req::DeleteAll{}, topic);
  if (topic == topics::kDeleteOne) return decode_delete_one(payload);
  if (topic == topics::kAddData) return legacy_dispatch(req::Reconcile{}, topic);
  if (topic == topics::kVerifyUser) return decode_verify(payload);
  return inbound::Ignored{};
}

Inbound decode_publication(std::string_view topic, std::string_view payload, int qos) {
  auto size = publish_packet_size(topic, payload.size(), qos);
  return size > kMaxPacketSize ? refuse_oversized(topic, size) : decode(topic, payload);
}

std::optional<ReplyRoute> request_route(std::string_view topic) {
  if (is_v2_request_topic(topic)) return route::V2{std::string(topic.substr(topics::kV2RequestPrefix.size()))};
  for (auto t : {topics::kPing, topics::kDeleteAll, topics::kDeleteOne, topics::kAddData, topics::kVerifyUser}) {
    if (topic == t) return route::Legacy{std::string(topic)};
  }
  return std::nullopt;
}

bool honours_retained(std::string_view topic) {
  return topic == topics::kEnable || topic == topics::kDisable || topic == topics::kCancelEnroll ||
         topic == topics::kPing;
}

Inbound refuse_oversized(std::string_view topic, std::size_t packet_size) {
  auto reason = fmt::format("payload too large: publication of {} bytes exceeds the limit of {} bytes", packet_size,
                            kMaxPacketSize);
  if (is_v2_request_topic(topic))
    return inbound::Invalid{route::V2{std::string(topic.substr(topics::kV2RequestPrefix.size()))}, std::move(reason)};
  if (is_legacy_topic(topic)) return legacy_invalid(topic, std::move(reason));
  return inbound::Ignored{};
}

std::string debug_string(const ReplyRoute& r) {
  if (auto* v2 = std::get_if<route::V2>(&r)) return fmt::format("V2 {{ id: \"{}\" }}", v2->id);
  return fmt::format("Legacy {{ topic: \"{}\" }}", std::get<route::Legacy>(r).topic);
}

}  // namespace whorlnode::mqtt
