#pragma once
// Reading the members of a decoded JSON object, shared by the two halves of
// the codec: each reader names the field and what it expected in the text of
// its failure, which becomes the reason of a rejected request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace whorlnode::mqtt::fields {

using nlohmann::json;

// A description of why a JSON value does not fit the expected shape.
using Fit = std::string;
template <class T>
using Fitted = std::expected<T, Fit>;

Fit wrong_type(std::string_view field, std::string_view expected, const json& got);
Fit missing(std::string_view field);
Fit not_an_object(const json& v);

// The member of that name, or null when there is none.
const json* member(const json& object, std::string_view name);

// An integer in 0..=max. Negative and too-large integers are out of range;
// fractions, strings and the rest are the wrong type.
Fitted<std::uint64_t> unsigned_field(const json& v, std::string_view field, std::uint64_t max);

Fitted<std::uint64_t> required_unsigned(const json& o, std::string_view field, std::uint64_t max);
Fitted<std::string> required_string(const json& o, std::string_view field);
Fitted<bool> required_bool(const json& o, std::string_view field);

// Absent and null both mean "no level".
Fitted<std::optional<std::uint8_t>> optional_level(const json& o, std::string_view field);
// Absent and null both mean "not given".
Fitted<std::optional<std::string>> optional_string(const json& o, std::string_view field);

}  // namespace whorlnode::mqtt::fields
