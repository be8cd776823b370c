#pragma once
// What the console's web tests share: a site that records what it is asked
// and can push, the real server on loopback over it, and small HTTP and
// WebSocket clients that talk to it as a browser would.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/server.hpp"
#include "console/site.hpp"

namespace whorlnode::console::testing {

using nlohmann::json;

// Answers every call with a fixed shape and records it as one line
// ("delete-all olga front"); the door "gone" fails as a silent door would.
class RecordingSite : public Site {
 public:
  void on_push(Push push) override;
  void push(const json& message);

  json doors() override;
  Result<json> people(const std::string& door) override;
  Result<json> delete_person(const Account& by, const std::string& door, const std::string& user) override;
  Result<json> delete_all(const Account& by, const std::string& door) override;
  Result<std::string> enroll(const Account& by, const std::string& door, const std::string& user) override;
  Result<json> trail_page(const TrailFilter& filter, const std::optional<std::string>& after, std::size_t limit) override;
  Result<void> trail_csv(const TrailFilter& filter, const std::function<bool(std::string_view)>& write) override;
  Result<json> trail_chart(const std::string& day, const std::optional<std::string>& door) override;

  std::vector<std::string> calls() const;

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  Push push_;
  std::vector<std::string> calls_;
};

// A fresh folder under the system's temporary one, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name, const std::string& text, unsigned mode = 0600) const;

 private:
  std::filesystem::path path_;
};

// Accounts of the tests: olga (operator) and vic (viewer), passwords
// "<name>-pass"; hashed with few iterations to keep the tests quick.
std::string test_users_file_text();

struct ConsoleOnLoopback {
  explicit ConsoleOnLoopback(std::optional<std::pair<std::string, std::string>> tls = std::nullopt);
  ~ConsoleOnLoopback();
  std::string url(const std::string& path) const;
  // What a page of the console sends as Origin.
  std::string origin() const;

  TempDir dir;
  RecordingSite site;
  std::unique_ptr<Server> server;
};

struct HttpAnswer {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;
  json body_json() const { return json::parse(body, nullptr, false); }
};

struct HttpCall {
  std::string method = "GET";
  std::string url{};
  std::optional<std::string> body{};
  std::optional<std::string> content_type{};
  std::optional<std::string> origin{};
  std::optional<std::string> cookie{};  // the session token alone
  std::optional<std::string> ca_file{};
};
HttpAnswer http(const HttpCall& call);

// Logs in and gives the session token (fails the test otherwise).
std::string login(const ConsoleOnLoopback& console, const std::string& user, const std::optional<std::string>& ca_file = {});

// A WebSocket to /ws, plain TCP.
class WsClient {
 public:
  // The upgrade's status: 101 when open.
  WsClient(std::uint16_t port, const std::optional<std::string>& cookie, const std::optional<std::string>& origin);
  ~WsClient();
  int status() const { return status_; }
  // The next text message, or none when the socket closed or nothing came in 5 s.
  std::optional<json> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
};

}  // namespace whorlnode::console::testing
