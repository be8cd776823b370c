// One element of the enrollment load answer, in either dialect. A position
// document is migrated the way start-up migrates it, and what would be
// written back must read again as the same fleet document.

#include "couchdb/doc_fields.hpp"
#include "fuzz/fuzz_target.hpp"
#include "storage/enrollment_doc.hpp"

using namespace whorlnode;
using namespace whorlnode::storage;

WHORLNODE_FUZZ_TARGET(enrollment_doc) {
  auto parsed = couchdb::fields::parse_body(fuzz::as_text(input), /*strict=*/false);
  if (!parsed) return;
  LoadedDoc item = read_loaded_doc(*parsed);
  if (const auto* error = std::get_if<std::string>(&item.doc)) {
    WHORLNODE_FUZZ_CHECK(!error->empty());
    return;
  }
  EnrollmentDoc doc;
  if (auto* old = std::get_if<PositionDoc>(&item.doc)) {
    if (old->position >= kSlotCount) return;  // skipped at load, never written
    doc = migrate(std::move(*old));
    auto written = serialize(doc);
    auto reread = couchdb::fields::parse_body(written, /*strict=*/true);
    WHORLNODE_FUZZ_CHECK(reread.has_value());
    LoadedDoc again = read_loaded_doc(*reread);
    const auto* fleet = std::get_if<EnrollmentDoc>(&again.doc);
    WHORLNODE_FUZZ_CHECK(fleet != nullptr && *fleet == doc);
  } else {
    doc = std::move(std::get<EnrollmentDoc>(item.doc));
  }
  const auto n = doc.n;
  auto enrollment = to_enrollment(std::move(doc));
  if (enrollment) {
    WHORLNODE_FUZZ_CHECK(enrollment->position == n && n < kSlotCount);
  } else {
    WHORLNODE_FUZZ_CHECK(!enrollment.error().message().empty());
  }
}
