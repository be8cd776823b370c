#pragma once
// JSON reading with the strictness the wire formats need: one value, only
// white space after it, no member given twice in any object, and no deeper
// nesting than any document of this system has.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace whorlnode::support {

struct JsonError {
  enum class Kind {
    Syntax,    // not well-formed JSON; the text carries line and column
    Duplicate,  // well-formed, but an object repeats a member
    TooDeep     // well-formed, but nested deeper than kMaxJsonDepth
  };
  Kind kind;
  std::string text;
};

// Objects and arrays inside one another, counting the outermost. Copying and
// writing a document out recurse once per level, so a document nested a
// hundred thousand levels deep (200 KB of brackets) would exhaust the stack
// where a user document is copied into an event.
inline constexpr int kMaxJsonDepth = 512;

std::expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text);

// A short name of a JSON value's type for error descriptions ("string", "null", ...).
std::string_view json_type_name(const nlohmann::json& value);

}  // namespace whorlnode::support
