#include "couchdb/doc_fields.hpp"

#include <limits>

#include <fmt/format.h>

#include "support/json.hpp"

namespace whorlnode::couchdb::fields {
namespace {

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string invalid_type(std::string_view key, std::string_view expected, const Json& value) {
  return fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, value.type_name());
}

}  // namespace

Read<const Json*> object(const Json& doc) {
  if (!doc.is_object())
    return std::unexpected(fmt::format("invalid type: expected a JSON object, found {}", doc.type_name()));
  return &doc;
}

Read<std::string> required_string(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!v->is_string()) return std::unexpected(invalid_type(key, "a string", *v));
  return v->get<std::string>();
}

Read<std::optional<std::string>> optional_string(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid_type(key, "a string", *v));
  return std::optional<std::string>(v->get<std::string>());
}

Read<std::uint16_t> required_u16(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint16_t>::max())
      return std::unexpected(fmt::format("invalid value for `{}`: {} does not fit in 16 bits", key, n));
    return static_cast<std::uint16_t>(n);
  }
  if (v->is_number_integer())
    return std::unexpected(fmt::format("invalid value for `{}`: {} is negative", key, v->get<std::int64_t>()));
  return std::unexpected(invalid_type(key, "an unsigned 16-bit integer", *v));
}

Read<std::optional<bool>> optional_bool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(invalid_type(key, "a boolean", *v));
  return std::optional<bool>(v->get<bool>());
}

std::string id_for_log(const Json& doc) {
  if (doc.is_object()) {
    auto it = doc.find("_id");
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return "<no _id>";
}

Read<Json> parse_body(std::string_view body, bool strict) {
  if (strict) {
    auto parsed = support::parse_json_strict(body);
    if (!parsed) return std::unexpected(std::move(parsed.error().text));
    return std::move(*parsed);
  }
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace whorlnode::couchdb::fields
