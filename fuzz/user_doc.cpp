// A users or credentials document body as the resolvers fetch it: parsed
// strictly (a member given twice is an error), then read as both kinds.

#include "couchdb/doc_fields.hpp"
#include "fuzz/fuzz_target.hpp"
#include "resolver/directory_docs.hpp"

using namespace whorlnode;
using namespace whorlnode::resolver;

WHORLNODE_FUZZ_TARGET(user_doc) {
  auto parsed = couchdb::fields::parse_body(fuzz::as_text(input), /*strict=*/true);
  if (!parsed) {
    WHORLNODE_FUZZ_CHECK(!parsed.error().empty());
    return;
  }
  if (auto user = read_user_doc(*parsed)) {
    if (user->status == "deleted") WHORLNODE_FUZZ_CHECK(user->disabled());
  } else {
    WHORLNODE_FUZZ_CHECK(!user.error().empty());
  }
  if (auto credential = read_credential_doc(*parsed); !credential)
    WHORLNODE_FUZZ_CHECK(!credential.error().empty());
}
