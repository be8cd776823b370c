#include "mqtt/codec.hpp"

#include <optional>

#include <fmt/format.h>

#include "mqtt/codec_fields.hpp"

// The legacy half of the codec: the topic's row says what the publication
// asks for and what its payload holds.

namespace whorlnode::mqtt {
namespace {

using dispatcher::Request;
namespace req = dispatcher::req;
using namespace fields;
using topics::Asks;
using topics::Carries;
using topics::LegacyTopic;

// The topic's own name, which the reasons for a rejection start with
// ("enroll", "verify_user", "delete/one").
std::string_view name_of(const LegacyTopic& row) {
  constexpr std::string_view kRoot = "/whorlnode/";
  return row.topic.starts_with(kRoot) ? row.topic.substr(kRoot.size()) : row.topic;
}

Inbound invalid(const LegacyTopic& row, std::string reason) {
  return inbound::Invalid{route::Legacy{std::string(row.topic)}, std::move(reason)};
}

Inbound dispatch(const LegacyTopic& row, Request request) {
  return inbound::Dispatch{std::move(request), route::Legacy{std::string(row.topic)}};
}

// Who an enroll or verify object names, and the verify object's level.
struct Identity {
  std::optional<std::string> user;
  std::optional<std::string> badge;
  std::optional<std::string> contract;
  std::optional<std::uint8_t> security_level;

  bool by_badge() const { return badge && contract; }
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

// The identity of an enroll or verify object, or the reason it is refused:
// badge and contract together win over a user.
std::expected<Identity, std::string> read_identity(const LegacyTopic& row, std::string_view payload) {
  auto id = parse_identity(payload, row.carries == Carries::VerifyObject);
  if (!id) return std::unexpected(fmt::format("{} payload malformed: {}", name_of(row), id.error()));
  if (!id->by_badge() && !id->user)
    return std::unexpected(fmt::format("{} payload must have 'user' or 'badge'+'contract'", name_of(row)));
  return std::move(*id);
}

// Any JSON value is read; only a non-negative integer below 65536 is a slot
// number, and it must be one the reader has.
std::expected<SlotPosition, std::string> read_slot(const LegacyTopic& row, std::string_view payload) {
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
    return std::unexpected(fmt::format("{} payload must be a non-negative integer", name_of(row)));
  if (*slot >= kSlotCount) return std::unexpected(fmt::format("slot {} out of range", *slot));
  return static_cast<SlotPosition>(*slot);
}

}  // namespace

Inbound decode_legacy(const LegacyTopic& row, std::string_view payload) {
  switch (row.asks) {
    case Asks::Ping: return dispatch(row, req::Ping{});
    case Asks::Enable: return inbound::Enable{};
    case Asks::Disable: return inbound::Disable{};
    case Asks::DeleteAll: return dispatch(row, req::DeleteAll{});
    case Asks::Reconcile: return dispatch(row, req::Reconcile{});
    case Asks::DeleteOne: {
      auto slot = read_slot(row, payload);
      if (!slot) return invalid(row, std::move(slot.error()));
      return dispatch(row, req::DeleteByPosition{*slot});
    }
    case Asks::Enroll: {
      auto id = read_identity(row, payload);
      if (!id) return invalid(row, std::move(id.error()));
      route::Legacy r{std::string(row.topic)};
      if (id->by_badge())
        return inbound::Enroll{req::EnrollByBadge{std::move(*id->badge), std::move(*id->contract)}, std::move(r)};
      return inbound::Enroll{req::EnrollUser{std::move(*id->user)}, std::move(r)};
    }
    case Asks::Verify: {
      auto id = read_identity(row, payload);
      if (!id) return invalid(row, std::move(id.error()));
      if (id->by_badge())
        return dispatch(row, req::VerifyByBadge{std::move(*id->badge), std::move(*id->contract), id->security_level});
      return dispatch(row, req::VerifyUser{std::move(*id->user), id->security_level});
    }
  }
  return inbound::Ignored{};
}

}  // namespace whorlnode::mqtt
