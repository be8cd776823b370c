// The two texts the contract comes from: the local cache file and the
// container document. The same input is read as each.

#include "contract/contract.hpp"
#include "fuzz/fuzz_target.hpp"

using namespace whorlnode;

WHORLNODE_FUZZ_TARGET(contract_doc) {
  auto text = fuzz::as_text(input);
  (void)contract::parse_cache(text);
  auto contract = contract::contract_of_container_doc(text, "container-7");
  if (!contract) WHORLNODE_FUZZ_CHECK(!contract.error().message().empty());
}
