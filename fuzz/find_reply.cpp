// A _find answer on the streaming path: every element of the top-level "docs"
// array is handed over as soon as it is complete, and read there the way the
// enrollment load and the template list read theirs. A template element that
// cannot be read must be left as it was, since its id is logged afterwards.

#include "couchdb/doc_fields.hpp"
#include "fuzz/fuzz_target.hpp"
#include "storage/enrollment_doc.hpp"
#include "template_store/couchdb_template_store.hpp"

using namespace whorlnode;
using Json = nlohmann::json;

WHORLNODE_FUZZ_TARGET(find_reply) {
  fuzz::LogDrain drain;
  std::size_t handed = 0;
  auto count = couchdb::fields::for_each_find_doc(fuzz::as_text(input), [&handed](Json& element) {
    ++handed;
    (void)storage::read_loaded_doc(element);
    const Json before = element;
    auto doc = template_store::read_template_doc(std::move(element));
    if (doc) {
      (void)template_store::CouchDbTemplateStore::decode_template(*doc);
    } else {
      WHORLNODE_FUZZ_CHECK(element == before);
      WHORLNODE_FUZZ_CHECK(couchdb::fields::id_for_log(element) == couchdb::fields::id_for_log(before));
    }
  });
  if (count) {
    WHORLNODE_FUZZ_CHECK(*count == handed);
  } else {
    WHORLNODE_FUZZ_CHECK(!count.error().empty());
  }
}
