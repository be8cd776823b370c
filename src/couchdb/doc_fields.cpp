/*
 * Reads JSON replies and documents, giving parse and type failures back as text. The small readers
 * look a member up through member() and check its type; parse_body() builds a whole tree. The two
 * for_each functions instead attach a callback to the nlohmann parser, hand over array elements
 * while the text is still being parsed and discard them, then check the shape of what is left.
 * Nothing is kept between calls.
 */
#include "couchdb/doc_fields.hpp"

#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "support/json.hpp"

namespace whorlnode::couchdb::fields {
namespace {

// The result points into obj and lasts no longer than the value there. Null counts as absent for
// required members too, so {"n": null} gives "missing field" rather than a type error.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string invalid_type(std::string_view key, std::string_view expected, const Json& value) {
  return fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, value.type_name());
}

}  // namespace

// Returns the address of doc itself, not a copy, so doc must outlive the result.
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
  // The parser stores an integer without a minus sign as unsigned and one with it as signed. This
  // branch comes first because is_number_integer() is true for both. 65535 passes, 65536 is
  // refused before the cast could wrap it to 0, -1 reaches the negative branch, and 80.0 is a
  // float and gets the type error.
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

Read<std::size_t> for_each_find_doc(std::string_view body, const std::function<void(Json&)>& on_doc) {
  using Event = Json::parse_event_t;
  std::size_t count = 0;
  std::string top_key;
  bool in_docs = false;
  // Depth 0 is the reply object, 1 its members, 2 the elements of its arrays.
  auto handle = [&](int depth, Event event, Json& parsed) -> bool {
    switch (event) {
      case Event::key:
        if (depth == 1) top_key = parsed.get<std::string>();
        return true;
      // Array events carry no name, so the key seen last at depth 1 tells which array opens. The
      // depth test keeps arrays inside a document from changing in_docs.
      case Event::array_start:
        if (depth == 1) in_docs = top_key == "docs";
        return true;
      case Event::array_end:
        if (depth == 1) {
          in_docs = false;
          return true;
        }
        break;
      case Event::object_end:
      case Event::value:
        break;
      default:
        return true;
    }
    if (depth != 2 || !in_docs) return true;
    // Elements of any JSON type arrive here, numbers and arrays included. The parser discards the
    // element after the return, so on_doc must move or copy what it wants to keep.
    on_doc(parsed);
    ++count;
    return false;  // handled: do not keep it in the tree
  };
  Json reply;
  try {
    reply = Json::parse(body.begin(), body.end(), handle);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!reply.is_object()) return std::unexpected(fmt::format("expected a JSON object, found {}", reply.type_name()));
  // The elements were dropped but the array itself stays in the tree, empty, so its presence and
  // type can still be checked.
  auto docs = reply.find("docs");
  if (docs == reply.end()) return std::unexpected(std::string("missing field `docs`"));
  if (!docs->is_array())
    return std::unexpected(fmt::format("invalid type for `docs`: expected an array, found {}", docs->type_name()));
  return count;
}

namespace {
// Thrown out of the parse callback, whose return value can drop an element but not stop the parse.
// It is unrelated to the nlohmann exceptions and so has its own catch.
struct RepeatedMember {
  std::string key;
};
}  // namespace

Read<std::size_t> for_each_all_docs_row(
    std::string_view body, const std::function<void(Json& row, const std::optional<std::string>& repeated)>& on_row) {
  using Event = Json::parse_event_t;
  std::size_t count = 0;
  std::string top_key;
  bool in_rows = false;
  std::vector<std::set<std::string>> open;  // member names of each open object
  std::optional<std::string> repeated;      // in the row being read
  // Depth 0 is the reply object, 1 its members, 2 the elements of its arrays.
  auto handle = [&](int depth, Event event, Json& parsed) -> bool {
    switch (event) {
      case Event::object_start: open.emplace_back(); return true;
      case Event::key: {
        auto key = parsed.get<std::string>();
        if (depth == 1) top_key = key;
        // Names are compared within one object, so "id" in a row and again in its "value" is no
        // repeat. In {"rows":[{"id":"a","id":"b"}]} two objects are open, the reply and the row,
        // and the name is noted for that row; a second "total_rows" in the reply itself finds one
        // open and ends the parse.
        if (!open.empty() && !open.back().insert(key).second) {
          if (!(in_rows && open.size() >= 2)) throw RepeatedMember{key};
          if (!repeated) repeated = key;
        }
        return true;
      }
      case Event::array_start:
        if (depth == 1) in_rows = top_key == "rows";
        return true;
      case Event::array_end:
        if (depth == 1) {
          in_rows = false;
          return true;
        }
        break;
      case Event::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Event::value: break;
      default: return true;
    }
    if (depth != 2 || !in_rows) return true;
    on_row(parsed, repeated);
    // Cleared here so that the next row does not inherit this row's repeat.
    repeated.reset();
    ++count;
    return false;  // handled: do not keep it in the tree
  };
  Json reply;
  try {
    reply = Json::parse(body.begin(), body.end(), handle);
  } catch (const RepeatedMember& r) {
    return std::unexpected("duplicate member \"" + r.key + "\"");
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!reply.is_object()) return std::unexpected(fmt::format("expected a JSON object, found {}", reply.type_name()));
  auto rows = reply.find("rows");
  if (rows == reply.end()) return std::unexpected(std::string("missing field `rows`"));
  if (!rows->is_array())
    return std::unexpected(fmt::format("invalid type for `rows`: expected an array, found {}", rows->type_name()));
  return count;
}

}  // namespace whorlnode::couchdb::fields
