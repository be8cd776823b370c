// A template document body as CouchDB returns it for one user: parsed the way
// the store parses it, read by both forms of the reader (copying and taking),
// and decoded into template bytes.

#include "couchdb/doc_fields.hpp"
#include "fuzz/fuzz_target.hpp"
#include "template_store/couchdb_template_store.hpp"

using namespace whorlnode;
using namespace whorlnode::template_store;

WHORLNODE_FUZZ_TARGET(template_doc) {
  fuzz::LogDrain drain;
  auto parsed = couchdb::fields::parse_body(fuzz::as_text(input), /*strict=*/true);
  if (!parsed) return;
  auto copied = read_template_doc(*parsed);
  auto taken = read_template_doc(std::move(*parsed));
  WHORLNODE_FUZZ_CHECK(copied.has_value() == taken.has_value());
  if (!taken) {
    WHORLNODE_FUZZ_CHECK(!taken.error().empty() && taken.error() == copied.error());
    return;
  }
  WHORLNODE_FUZZ_CHECK(copied->id == taken->id && copied->template_b64 == taken->template_b64 &&
                       copied->format == taken->format && copied->enabled == taken->enabled);
  if (auto bytes = CouchDbTemplateStore::decode_template(*taken)) WHORLNODE_FUZZ_CHECK(bytes->size() == kTemplateLen);
}
