#pragma once
// Typed reading of members of an untyped JSON document, with short error texts
// that name the member ("missing field `n`", "invalid type for `n`: ...").
// An optional member given as JSON null counts as absent.

#include <cstdint>
#include <expected>
#include <functional>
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

// Parses a "_find" reply and hands each element of its "docs" array to
// `on_doc` as soon as it is complete, in order, without keeping it: the whole
// answer never exists as one document tree. Returns the number of elements;
// fails when the body is not JSON or not an object with a "docs" array (some
// elements may have been handed over by then).
Read<std::size_t> for_each_find_doc(std::string_view body, const std::function<void(Json&)>& on_doc);

// Parses an "_all_docs" reply the same way, handing each element of its
// "rows" array to `on_row` with the first member repeated inside that element,
// if any: one stored document given a member twice spoils its own row only,
// as it would spoil only its own GET. A member repeated outside the rows fails
// the whole reply.
Read<std::size_t> for_each_all_docs_row(
    std::string_view body, const std::function<void(Json& row, const std::optional<std::string>& repeated)>& on_row);

}  // namespace whorlnode::couchdb::fields
