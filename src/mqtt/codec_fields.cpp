/*
 * Reads typed members out of a JSON object and words the failure when one does not fit. The
 * required readers look a member up, report it if absent and then check its type; the optional
 * ones turn absence into an empty value. Failures are returned as text, so a caller can put its
 * own context in front.
 */
#include "mqtt/codec_fields.hpp"

#include <fmt/format.h>

namespace whorlnode::mqtt::fields {

Fit wrong_type(std::string_view field, std::string_view expected, const json& got) {
  return fmt::format("field \"{}\": expected {}, got {}", field, expected, support::json_type_name(got));
}

Fit missing(std::string_view field) { return fmt::format("missing field \"{}\"", field); }

Fit not_an_object(const json& v) { return fmt::format("expected an object, got {}", support::json_type_name(v)); }

// The pointer refers into the object, so it is valid only while the object lives unchanged. A
// member whose value is JSON null gives a non-null pointer, which is why the optional readers test
// for both.
const json* member(const json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Fitted<std::uint64_t> unsigned_field(const json& v, std::string_view field, std::uint64_t max) {
  // The unsigned case must come first, since is_number_integer is also true for unsigned values
  // and those above the int64 range would be misread there.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("field \"{}\": {} is out of range (0..={})", field, n, max));
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, because -1 as an unsigned value would be
    // 18446744073709551615.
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

Fitted<std::optional<std::uint8_t>> optional_level(const json& o, std::string_view field) {
  const json* v = member(o, field);
  if (!v || v->is_null()) return std::optional<std::uint8_t>{};
  // The maximum of 255 makes the narrowing cast below lossless: 256 is refused, not wrapped to 0.
  auto n = unsigned_field(*v, field, 255);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint8_t>{static_cast<std::uint8_t>(*n)};
}

Fitted<std::optional<std::string>> optional_string(const json& o, std::string_view field) {
  const json* v = member(o, field);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(field, "a string or null", *v));
  return std::optional<std::string>{v->get<std::string>()};
}

}  // namespace whorlnode::mqtt::fields
