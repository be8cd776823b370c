// A users or credentials document body as the resolvers fetch it: parsed
// strictly (a member given twice is an error), read as both kinds, and a user
// document carried into the identified announcements, which copy it and
// write it out whole.

#include "couchdb/doc_fields.hpp"
#include "dispatcher/messages.hpp"
#include "fuzz/fuzz_target.hpp"
#include "mqtt/router.hpp"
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

  dispatcher::DispatcherEvent identified = dispatcher::event::Identified{"u1", std::move(*parsed), 5};
  for (const auto& publication : mqtt::event_publications(identified))
    if (!publication.payload.empty()) WHORLNODE_FUZZ_CHECK(nlohmann::json::accept(publication.payload));
}
