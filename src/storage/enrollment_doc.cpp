/*
 * Turns the JSON that CouchDB answers with into typed documents, and typed documents back into
 * JSON text. Each loaded element goes through read_loaded_doc, which settles which of the shapes
 * it has. An older position document is converted by migrate before serialize can write it, and
 * to_enrollment makes the record the cache holds. Nothing here keeps state, and a failed reading
 * comes back as a value for the caller to handle.
 */
#include "storage/enrollment_doc.hpp"

#include "couchdb/doc_fields.hpp"
#include "support/encoding.hpp"

namespace whorlnode::storage {
namespace {

using couchdb::CouchDbError;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
namespace fields = couchdb::fields;

// The first field that fails ends the reading, and `out` is filled only after every field has been
// read. The slot's range is not checked here: an "n" of 4000 still gives a document, which
// to_enrollment then refuses.
fields::Read<EnrollmentDoc> read_enrollment_doc(const Json& doc) {
  auto obj = fields::object(doc);
  if (!obj) return std::unexpected(obj.error());
  EnrollmentDoc out;
  auto id = fields::required_string(doc, "_id");
  if (!id) return std::unexpected(id.error());
  auto rev = fields::optional_string(doc, "_rev");
  if (!rev) return std::unexpected(rev.error());
  auto rut = fields::optional_string(doc, "rut");
  if (!rut) return std::unexpected(rut.error());
  auto n = fields::required_u16(doc, "n");
  if (!n) return std::unexpected(n.error());
  auto tpl = fields::optional_string(doc, "template_b64");
  if (!tpl) return std::unexpected(tpl.error());
  auto type = fields::optional_string(doc, "type");
  if (!type) return std::unexpected(type.error());
  auto reenrolling = fields::optional_bool(doc, "reenrolling");
  if (!reenrolling) return std::unexpected(reenrolling.error());
  out.reenrolling = reenrolling->value_or(false);
  out.id = std::move(*id);
  out.rev = std::move(*rev);
  out.rut = rut->value_or("");
  out.n = *n;
  out.template_b64 = std::move(*tpl);
  out.type = type->value_or("enrollment");
  return out;
}

fields::Read<PositionDoc> read_position_doc(const Json& doc) {
  auto obj = fields::object(doc);
  if (!obj) return std::unexpected(obj.error());
  auto id = fields::required_string(doc, "_id");
  if (!id) return std::unexpected(id.error());
  auto rev = fields::optional_string(doc, "_rev");
  if (!rev) return std::unexpected(rev.error());
  auto position = fields::required_u16(doc, "position");
  if (!position) return std::unexpected(position.error());
  auto tpl = fields::optional_string(doc, "template_b64");
  if (!tpl) return std::unexpected(tpl.error());
  return PositionDoc{std::move(*id), std::move(*rev), *position, std::move(*tpl)};
}

}  // namespace

LoadedDoc read_loaded_doc(const Json& element) {
  LoadedDoc item{fields::id_for_log(element), {}};
  // A marker is checked first: its type is its whole meaning.
  if (element.is_object()) {
    // Looked up by hand rather than through the field readers, so an element that is no marker
    // falls through to the readings below instead of ending in an error.
    auto type = element.find("type");
    auto id = element.find("_id");
    if (type != element.end() && type->is_string() && *type == kRevokedType && id != element.end() &&
        id->is_string()) {
      auto rev = element.find("_rev");
      std::optional<std::string> known;
      if (rev != element.end() && rev->is_string()) known = rev->get<std::string>();
      item.doc = RevocationDoc{id->get<std::string>(), std::move(known)};
      return item;
    }
  }
  if (auto fleet = read_enrollment_doc(element)) {
    item.doc = std::move(*fleet);
  } else if (auto old = read_position_doc(element)) {
    item.doc = std::move(*old);
  } else {
    // Only the second reading's error is kept, so a document with a bad "n" and no "position" is
    // reported for its "position".
    item.doc = std::move(old.error());
  }
  return item;
}

EnrollmentDoc migrate(PositionDoc doc) {
  EnrollmentDoc out;
  out.id = std::move(doc.id);
  out.rev = std::move(doc.rev);
  // Copied from `out.id`, because `doc.id` has already been moved from.
  out.rut = out.id;
  out.n = doc.position;
  out.template_b64 = std::move(doc.template_b64);
  out.type = "enrollment";
  return out;
}

std::string serialize(const EnrollmentDoc& doc) {
  OrderedJson out = OrderedJson::object();
  out["_id"] = doc.id;
  // CouchDB takes a write to an existing document only with its current revision; without one the
  // write can only create the document.
  if (doc.rev) out["_rev"] = *doc.rev;
  out["rut"] = doc.rut;
  out["n"] = doc.n;
  if (doc.template_b64) out["template_b64"] = *doc.template_b64;
  out["type"] = doc.type;
  // Left out when false, which reads back the same, since an absent flag loads as false.
  if (doc.reenrolling) out["reenrolling"] = true;
  return out.dump();
}

std::string serialize(const RevocationDoc& doc) {
  OrderedJson out = OrderedJson::object();
  out["_id"] = doc.id;
  if (doc.rev) out["_rev"] = *doc.rev;
  // The marker carries no "rut" of its own, so the document id fills it.
  out["rut"] = doc.id;
  out["type"] = kRevokedType;
  return out.dump();
}

std::expected<Enrollment, CouchDbError> to_enrollment(EnrollmentDoc doc) {
  // Valid slots run from 0 to kSlotCount - 1, so kSlotCount itself is refused.
  if (doc.n >= kSlotCount) return std::unexpected(CouchDbError::invalid_slot(doc.n));
  Enrollment out{std::move(doc.id), doc.n, std::nullopt, doc.reenrolling};
  if (doc.template_b64) {
    auto bytes = support::base64_decode(*doc.template_b64);
    // A template that does not decode fails the whole record rather than yielding one without a
    // template.
    if (!bytes) return std::unexpected(CouchDbError::base64(std::move(bytes.error())));
    out.template_bytes = std::move(*bytes);
  }
  return out;
}

}  // namespace whorlnode::storage
