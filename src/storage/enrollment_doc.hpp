#pragma once
// Enrollment documents as CouchDB holds them: the current shape (the "fleet
// dialect", keyed by "n") and the older position shape, which is only read and
// rewritten into the current one. Pure data handling; the storage does the I/O.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "couchdb/couchdb_error.hpp"
#include "storage/enrollment_storage.hpp"

namespace whorlnode::storage {

// The current document shape ("fleet dialect").
struct EnrollmentDoc {
  std::string id;
  std::optional<std::string> rev;
  std::string rut;
  SlotPosition n = 0;
  std::optional<std::string> template_b64;
  std::string type = "enrollment";
  bool reenrolling = false;  // written only when set
  bool operator==(const EnrollmentDoc&) const = default;
};

// The older shape, only read (and rewritten into the fleet dialect).
struct PositionDoc {
  std::string id;
  std::optional<std::string> rev;
  SlotPosition position = 0;
  std::optional<std::string> template_b64;
};

// A user's delete on this reader: the enrollment document rewritten in place
// (same "_id", with its "_rev") into a document that is no enrollment at all:
// no "n", no "position", "type" "revoked". Older readers' loads select
// neither, so they simply see no enrollment.
struct RevocationDoc {
  std::string id;
  std::optional<std::string> rev;
};
inline constexpr std::string_view kRevokedType = "revoked";

// One element of the load answer, read while the answer was parsed: a fleet
// document, a position document, a revocation marker, or the position
// reading's error.
struct LoadedDoc {
  std::string id;  // for log lines
  std::variant<EnrollmentDoc, PositionDoc, RevocationDoc, std::string> doc;
};

// Reads an element as the fleet dialect first, then as the position dialect.
LoadedDoc read_loaded_doc(const nlohmann::json& element);

// The fleet-dialect document that replaces a position document.
EnrollmentDoc migrate(PositionDoc doc);

// The document as written: keys in a fixed order, "_rev" and "template_b64"
// only when known.
std::string serialize(const EnrollmentDoc& doc);

// The marker as written: "_id", "_rev" when known, "rut", "type".
std::string serialize(const RevocationDoc& doc);

// The cache record of a document: its slot checked, its template decoded.
std::expected<Enrollment, couchdb::CouchDbError> to_enrollment(EnrollmentDoc doc);

}  // namespace whorlnode::storage
