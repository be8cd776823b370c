#pragma once
// Typed reading of members of an untyped JSON document, with short error texts
// that name the member ("missing field `n`", "invalid type for `n`: ...").
// An optional member given as JSON null counts as absent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace whorlnode::couchdb::fields {

using Json = nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

// The document must be a JSON object.
Read<const Json*> object(const Json& doc);
Read<std::string> required_string(const Json& obj, std::string_view key);
Read<std::optional<std::string>> optional_string(const Json& obj, std::string_view key);
Read<std::uint16_t> required_u16(const Json& obj, std::string_view key);
Read<std::optional<bool>> optional_bool(const Json& obj, std::string_view key);

// "_id" when the document is an object whose "_id" is a string, else "<no _id>".
std::string id_for_log(const Json& doc);

// The body of a response parsed as JSON; `strict` also rejects repeated members.
Read<Json> parse_body(std::string_view body, bool strict);

}  // namespace whorlnode::couchdb::fields
