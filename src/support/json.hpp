#pragma once
// JSON reading with the strictness the wire formats need: one value, only
// white space after it, and no member given twice in any object.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace whorlnode::support {

struct JsonError {
  enum class Kind {
    Syntax,    // not well-formed JSON; the text carries line and column
    Duplicate  // well-formed, but an object repeats a member
  };
  Kind kind;
  std::string text;
};

std::expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text);

// A short name of a JSON value's type for error descriptions ("string", "null", ...).
std::string_view json_type_name(const nlohmann::json& value);

}  // namespace whorlnode::support
