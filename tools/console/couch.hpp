#pragma once
// The console's CouchDB access: plain blocking requests, one libcurl handle
// per call, so that any of the web side's worker threads may read the trail
// or a door's enrollments at once. The password travels only as libcurl's
// credential, never in a URL or an error text.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace whorlnode::console {

struct CouchAnswer {
  long status = 0;
  std::string body;
  bool success() const { return status >= 200 && status < 300; }
};

class Couch {
 public:
  // `url` may name a user ("http://console@host:5984"); a password in it is
  // used, but `password` wins.
  Couch(std::string url, std::optional<std::string> password, std::optional<std::string> ca_file,
        std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // `path` starts with "/" and is sent as given (its ids already encoded).
  // The error says what failed and where, without credentials.
  std::expected<CouchAnswer, std::string> request(std::string_view method, std::string_view path,
                                                  const std::optional<std::string>& body = std::nullopt) const;
  // A `_find` on `db`: its "docs", or why not (CouchDB's own reason).
  std::expected<nlohmann::json, std::string> find(std::string_view db, const nlohmann::json& query) const;

  // The server without user-info, for texts.
  const std::string& shown_url() const { return shown_; }

 private:
  std::string base_;  // without user-info
  std::string shown_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> ca_file_;
  std::chrono::milliseconds timeout_;
};

// "/<db>" with the name percent-encoded, and "/<db>/<id>".
std::string db_path(std::string_view db);
std::string doc_path(std::string_view db, std::string_view id);

// CouchDB's reason for a refusal ("not_found: missing"), or the status.
std::string refusal_text(const CouchAnswer& answer);

}  // namespace whorlnode::console
