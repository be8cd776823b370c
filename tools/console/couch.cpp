/*
 * Sends single HTTP requests to a CouchDB server through libcurl and turns each outcome into a
 * value: an answer with its status and body, or a text saying why there is none. The constructor
 * takes any user-info out of the address once, so the stored base URL, and the error texts that
 * quote it, hold no credentials. find builds on request and adds two checks, that the status is a
 * success and that the body holds a list of documents. Each request keeps its handle, headers and
 * buffer to itself, so concurrent calls share only the settings made at construction.
 */
#include "console/couch.hpp"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/encoding.hpp"
#include "support/json.hpp"

namespace whorlnode::console {
namespace {

// Splits "scheme://user:pw@host:port/x" into the URL without user-info and
// the user and password it named (percent-decoded as libcurl would).
struct SplitUrl {
  std::string url;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// A '%' without two hex digits after it is kept as it stands instead of being refused: "p%40ss"
// becomes "p@ss", while "50%" stays "50%".
std::string decode_percents(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

SplitUrl split_url(std::string_view url) {
  SplitUrl out;
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    out.url = support::trim_trailing_slashes(url);
    return out;
  }
  const std::string_view info = authority.substr(0, at);
  // Only the first colon separates, so a password may hold colons. Without a colon the whole text
  // is the user and the password stays unset, which is not the same as an empty one.
  const auto colon = info.find(':');
  out.user = decode_percents(info.substr(0, colon));
  if (colon != std::string_view::npos) out.password = decode_percents(info.substr(colon + 1));
  std::string rest(url.substr(0, start));
  rest += authority.substr(at + 1);
  if (end != std::string_view::npos) rest += url.substr(end);
  out.url = support::trim_trailing_slashes(rest);
  return out;
}

// libcurl may deliver one body in several pieces, hence the append. Returning any other count than
// was handed in would make it abort the transfer.
std::size_t gather(char* data, std::size_t size, std::size_t count, void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  return size * count;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Couch::Couch(std::string url, std::optional<std::string> password, std::optional<std::string> ca_file,
             std::chrono::milliseconds timeout)
    : ca_file_(std::move(ca_file)), timeout_(timeout) {
  // A function-local static runs the process-wide set-up once, even when two threads construct
  // their first Couch together.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  auto split = split_url(url);
  base_ = std::move(split.url);
  shown_ = base_;
  user_ = std::move(split.user);
  // A password from either source has an effect only if the URL names a user, since request sends
  // credentials only then.
  password_ = password ? std::move(password) : std::move(split.password);
}

// An HTTP refusal such as 404 or 409 comes back as an answer, for the caller to judge by its
// status; the error is kept for transfers that did not complete.
std::expected<CouchAnswer, std::string> Couch::request(std::string_view method, std::string_view path,
                                                       const std::optional<std::string>& body) const {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("cannot start an HTTP request"));
  CURL* c = curl.get();
  const std::string url = base_ + std::string(path);
  const std::string verb(method);
  std::string received;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  // Worker threads and no signal handler of libcurl's own: a DNS time-out
  // must not raise SIGALRM in the console.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Connecting may take 5 seconds at most, and this counts within the limit for the whole request
  // set on the next line.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, gather);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  if (user_) {
    curl_easy_setopt(c, CURLOPT_USERNAME, user_->c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password_ ? password_->c_str() : "");
  }
  if (ca_file_) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_->c_str());
  // libcurl keeps pointers to the header list and to the body instead of copying them, so both
  // must live until curl_easy_perform has returned.
  std::unique_ptr<curl_slist, CurlFree> headers;
  if (body) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK)
    return std::unexpected(fmt::format("CouchDB at {} cannot be reached: {}", shown_, curl_easy_strerror(code)));
  CouchAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(received);
  return answer;
}

std::expected<nlohmann::json, std::string> Couch::find(std::string_view db, const nlohmann::json& query) const {
  auto answer = request("POST", db_path(db) + "/_find", query.dump());
  if (!answer) return std::unexpected(answer.error());
  if (!answer->success()) return std::unexpected(fmt::format("CouchDB refuses to read {}: {}", db, refusal_text(*answer)));
  auto parsed = support::parse_json_strict(answer->body);
  if (!parsed || !parsed->is_object() || !parsed->contains("docs") || !(*parsed)["docs"].is_array())
    return std::unexpected(fmt::format("CouchDB's answer for {} is not a list of documents", db));
  return std::move((*parsed)["docs"]);
}

std::string db_path(std::string_view db) { return "/" + support::percent_encode(db); }
// Name and id are encoded separately, so that the slash put between them stays a separator.
std::string doc_path(std::string_view db, std::string_view id) {
  return db_path(db) + "/" + support::percent_encode(id);
}

// A 404 with {"error":"not_found","reason":"missing"} becomes "not_found: missing (HTTP 404)". A
// body that is not such JSON, as a proxy might send, leaves just "HTTP 502" or the like.
std::string refusal_text(const CouchAnswer& answer) {
  auto parsed = support::parse_json_strict(answer.body);
  if (parsed && parsed->is_object() && parsed->contains("error")) {
    const auto& e = (*parsed)["error"];
    std::string text = e.is_string() ? e.get<std::string>() : e.dump();
    if (auto r = parsed->find("reason"); r != parsed->end() && r->is_string()) text += ": " + r->get<std::string>();
    return fmt::format("{} (HTTP {})", text, answer.status);
  }
  return fmt::format("HTTP {}", answer.status);
}

}  // namespace whorlnode::console
