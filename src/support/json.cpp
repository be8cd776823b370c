/*
 * Parses JSON through nlohmann's event callback, which sees each object, array and key as it is
 * read. The callback refuses repeated members and deep nesting by throwing one of two private
 * types, and parse_impl turns those and the library's own exceptions into a JsonError for the
 * caller.
 */
#include "support/json.hpp"

#include <set>
#include <vector>

namespace whorlnode::support {
namespace {

struct DuplicateMember {
  std::string key;
};
struct TooDeep {};

template <class Json>
std::expected<Json, JsonError> parse_impl(std::string_view text) {
  // One key set per object still open, innermost last; arrays push none. {"a":{"a":1}} passes
  // because the two keys land in different sets, while {"a":1,"a":2} throws at the second key.
  std::vector<std::set<std::string>> open;
  auto cb = [&open](int depth, nlohmann::json::parse_event_t ev, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start:
        // depth counts the containers already open, so the outermost has 0 and the 513th level, at
        // depth 512, is refused.
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        open.emplace_back();
        break;
      case E::array_start:
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        break;
      case E::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key: {
        auto key = parsed.template get<std::string>();
        if (!open.empty() && !open.back().insert(key).second) throw DuplicateMember{key};
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    return std::unexpected(
        JsonError{JsonError::Kind::TooDeep, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"});
  } catch (const DuplicateMember& d) {
    return std::unexpected(JsonError{JsonError::Kind::Duplicate, "duplicate member \"" + d.key + "\""});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonError{JsonError::Kind::Syntax, e.what()});
  }
}

}  // namespace

std::expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text) {
  return parse_impl<nlohmann::json>(text);
}

std::string_view json_type_name(const nlohmann::json& value) { return value.type_name(); }

}  // namespace whorlnode::support
