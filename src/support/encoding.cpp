/*
 * Turns bytes into base64 text and back, percent-encodes strings, strips login details from URLs
 * and checks UTF-8, in free functions that share no mutable state. Both base64 directions rest on
 * one alphabet, since the decoder's lookup table is derived from it at compile time. Decoding is
 * strict and hands back a message as the error value. UTF-8 validation walks the text by repeated
 * calls to the single-sequence decoder, whose returned length is the step to the next character.
 */
#include "support/encoding.hpp"

#include <array>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace whorlnode::support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet map to -1. That includes '=', so the decoder has to deal with padding
// before it looks a symbol up.
constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kReverse = make_reverse();

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become one 24-bit number, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5,
    // 46, which is "TWFu".
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The one or two bytes left over are padded with zero bits, so a lone 4D becomes "TQ==".
  // base64_decode insists on those zeros.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  // Empty text passes this check and decodes to no bytes.
  if (text.size() % 4 != 0)
    return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int vals[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding counts only in the last two places of the final group; elsewhere '=' falls through
      // to the table and is refused.
      if (c == '=' && last && k >= 2) {
        vals[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, only more padding may follow, so "TQ=A" fails here.
      if (pad > 0 || kReverse[c] < 0)
        return std::unexpected(fmt::format("invalid symbol 0x{:02X} at offset {}", c, i + k));
      vals[k] = kReverse[c];
    }
    std::uint32_t v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
    // Leftover bits must be zero, or several texts would decode to the same bytes: "TR==" would
    // otherwise yield 4D just like "TQ==".
    if (pad == 2 && (vals[1] & 0x0f) != 0)
      return std::unexpected(fmt::format("non-canonical trailing bits at offset {}", i + 1));
    if (pad == 1 && (vals[2] & 0x03) != 0)
      return std::unexpected(fmt::format("non-canonical trailing bits at offset {}", i + 2));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so a multi-byte character becomes several escapes. '%' is escaped too, so
  // encoding twice changes the text again.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string redact_url(std::string_view url) {
  const std::string text(url);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  // The flags libcurl itself uses when it is handed a URL for a transfer.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    // Nothing is sent for a URL libcurl cannot read, but what looks like
    // user-info may still be a secret with a typo in it.
    auto at = text.rfind('@');
    // Cuts at the last '@', because a password may itself contain one; the scheme goes as well.
    return at == std::string::npos ? text : "[user-info removed]" + text.substr(at);
  }
  bool had_login = false;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    char* value = nullptr;
    // An absent part makes the get fail. A returned string belongs to the caller and needs
    // curl_free; setting the part to null removes it.
    if (curl_url_get(parsed.get(), part, &value, 0) == CURLUE_OK) {
      had_login = true;
      curl_free(value);
      curl_url_set(parsed.get(), part, nullptr, 0);
    }
  }
  // Without a login the caller's own spelling is returned, not libcurl's normalised one.
  if (!had_login) return text;
  char* rebuilt = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &rebuilt, 0) != CURLUE_OK) return "[redacted URL]";
  std::string out(rebuilt);
  curl_free(rebuilt);
  // libcurl spells an empty path "/"; a base URL written without one keeps
  // its shape, so that it reads the same with or without credentials.
  if (out.ends_with('/') && !text.ends_with('/') && text.find_first_of("?#") == std::string::npos) out.pop_back();
  return out;
}

// Returns the sequence length, or 0 if malformed, and sets code_point only on success. The caller
// must keep pos below text.size().
std::size_t utf8_sequence_at(std::string_view text, std::size_t pos, char32_t& code_point) {
  const auto c = static_cast<unsigned char>(text[pos]);
  std::size_t len;
  char32_t cp;
  if (c < 0x80) {
    code_point = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  if (pos + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(text[pos + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 2, 0x82, 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 0;
  code_point = cp;
  return len;
}

// Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_at(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace whorlnode::support
