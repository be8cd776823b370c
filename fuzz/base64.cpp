// Base64 as stored templates and sync requests carry it. Only canonical text
// decodes, so what decodes encodes back to the same text; and any bytes
// survive the round trip the other way.

#include "fuzz/fuzz_target.hpp"
#include "support/encoding.hpp"

using namespace whorlnode;

WHORLNODE_FUZZ_TARGET(base64) {
  auto text = fuzz::as_text(input);
  if (auto bytes = support::base64_decode(text)) {
    WHORLNODE_FUZZ_CHECK(support::base64_encode(*bytes) == text);
  } else {
    WHORLNODE_FUZZ_CHECK(!bytes.error().empty());
  }
  auto encoded = support::base64_encode(input);
  auto back = support::base64_decode(encoded);
  WHORLNODE_FUZZ_CHECK(back.has_value() && std::equal(back->begin(), back->end(), input.begin(), input.end()));
}
