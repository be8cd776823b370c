#pragma once
// The console's HTTP answers, apart from how they travel: a request as the
// server read it, the answer to write. Everything here runs on a worker
// thread (the site's calls block), never on the thread that does the I/O.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/accounts.hpp"
#include "console/sessions.hpp"
#include "console/site.hpp"

namespace whorlnode::console {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  std::string host;    // the Host header
  std::optional<std::string> origin;
  std::string content_type;
  std::string cookie;
  std::string body;
  std::string remote;  // the peer's address, for counting failed logins
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the security headers
  // When set, the body comes in pieces instead (chunked): the server calls it
  // on the worker with a `write` that returns false once the client has gone.
  // A failure before the first piece is answered as any other; after it, the
  // connection is cut so that the download shows as failed.
  using Writer = std::function<bool(std::string_view)>;
  std::function<Result<void>(const Writer& write)> stream;
};

// The security headers every answer carries (API.md, Security).
const std::vector<std::pair<std::string, std::string>>& security_headers();

// The origin a page of this console sends: the scheme by TLS, then the Host header.
std::string own_origin(std::string_view host, bool tls);

// A path segment or query value with %XX (and, for queries, '+') decoded;
// none when an escape is broken or it decodes to a NUL.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// The file under `web_dir` a GET path names, when it is one the page may
// have: inside the folder once links are followed, a regular file of a known
// type. The content type comes with it.
std::optional<std::pair<std::filesystem::path, std::string>> static_file(const std::filesystem::path& web_dir,
                                                                         std::string_view path);

class Api {
 public:
  // `close_sockets` ends the WebSockets of a session (at its logout).
  Api(Site& site, const Accounts& accounts, Sessions& sessions, LoginThrottle& throttle,
      std::filesystem::path web_dir, bool tls, std::function<void(const std::string& token)> close_sockets);

  Reply handle(const Request& request);

  // Whether a WebSocket upgrade may go ahead: the session's account and
  // token, or the refusal to answer with.
  struct Upgrade {
    Account account;
    std::string token;
  };
  std::expected<Upgrade, Reply> websocket(const Request& request);

 private:
  Reply api(const Request& request, std::string_view path, std::string_view query);
  Reply login(const Request& request);
  Reply logout(const Request& request);
  Reply file(const Request& request, std::string_view path);

  Site& site_;
  const Accounts& accounts_;
  Sessions& sessions_;
  LoginThrottle& throttle_;
  std::filesystem::path web_dir_;
  bool tls_;
  std::function<void(const std::string&)> close_sockets_;
};

}  // namespace whorlnode::console
