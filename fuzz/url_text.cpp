// Texts that end up in URLs and log lines: percent-encoding of document ids
// and sequences (only unreserved bytes and %XX come out, and decoding gives
// the input back), URL redaction, and the UTF-8 check of settings.

#include "fuzz/fuzz_target.hpp"
#include "support/encoding.hpp"

using namespace whorlnode;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

WHORLNODE_FUZZ_TARGET(url_text) {
  auto text = fuzz::as_text(input);
  auto encoded = support::percent_encode(text);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c != '%') {
      const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_' || c == '~';
      WHORLNODE_FUZZ_CHECK(unreserved);
      decoded += c;
      continue;
    }
    int high = i + 1 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
    int low = i + 2 < encoded.size() ? hex_value(encoded[i + 2]) : -1;
    WHORLNODE_FUZZ_CHECK(high >= 0 && low >= 0);
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  WHORLNODE_FUZZ_CHECK(decoded == text);

  auto redacted = support::redact_url(text);
  WHORLNODE_FUZZ_CHECK(redacted.size() <= text.size());
  (void)support::is_valid_utf8(text);
  (void)support::trim_trailing_slashes(text);
}
