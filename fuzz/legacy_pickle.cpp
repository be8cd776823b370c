// The bytes of a stored template of the older kind (a Python pickle holding
// the reader's data packet): the scan must find a whole 498-byte template or
// nothing, and the document decoder must agree with it.

#include "fuzz/fuzz_target.hpp"
#include "support/encoding.hpp"
#include "template_store/couchdb_template_store.hpp"

using namespace whorlnode;
using namespace whorlnode::template_store;

WHORLNODE_FUZZ_TARGET(legacy_pickle) {
  fuzz::LogDrain drain;
  auto found = scan_legacy_pickle(input);
  if (found) WHORLNODE_FUZZ_CHECK(found->size() == kTemplateLen);
  TemplateDoc doc{"fuzz", std::nullopt, support::base64_encode(input), std::nullopt, true};
  auto decoded = CouchDbTemplateStore::decode_template(doc);
  if (found) WHORLNODE_FUZZ_CHECK(decoded == found);
  if (decoded) WHORLNODE_FUZZ_CHECK(decoded->size() == kTemplateLen);
}
