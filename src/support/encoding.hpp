#pragma once
// The byte-level encodings the wire formats demand: strict canonical Base64,
// CouchDB document-id percent-encoding, and removal of credentials from URLs
// (read by libcurl's own URL parser, so that what is removed is exactly what
// libcurl would send as credentials).

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "support/common_types.hpp"

namespace whorlnode::support {

// Standard alphabet ("+", "/"), always "=" padded.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Accepts only canonical padded input: length a multiple of 4, no white space,
// padding only at the end, and no stray bits in the last symbol. The error is a
// short description of what is wrong and where.
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// Every byte other than ASCII letters, digits and "-", ".", "_", "~" becomes
// "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view text);

// The URL without its user-info, for log lines and error texts. The URL is
// read as libcurl reads it for a transfer (a missing scheme is guessed), so a
// form such as "admin:secret@host:5984" loses its credentials too. A URL with
// credentials comes back in libcurl's own spelling of it (scheme included,
// "admin:secret@host:5984" becomes "http://host:5984"); one without comes
// back unchanged. One that libcurl cannot read keeps only
// what follows its last "@".
std::string redact_url(std::string_view url);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The length of the well-formed UTF-8 sequence at `pos` (1 to 4), with its
// code point in `code_point`; 0 when the bytes there are not one (a stray
// continuation byte, a truncated sequence, an overlong form, a surrogate or a
// value past U+10FFFF).
std::size_t utf8_sequence_at(std::string_view text, std::size_t pos, char32_t& code_point);

// The base URL with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace whorlnode::support
