#pragma once
// The console's HTTP(S) and WebSocket server. One thread does all the I/O;
// a few workers answer the requests, since the site's calls block. Nothing
// of Boost shows here, so that only server.cpp pays for compiling Beast.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "console/accounts.hpp"
#include "console/site.hpp"

namespace whorlnode::console {

struct ServerSettings {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8480;  // 0: any free port (tests)
  std::string users_file = "/etc/whorlnode/console-users";
  // HTTPS when both are set (PEM files).
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::filesystem::path web_dir;
  std::size_t workers = 4;
};

class Server {
 public:
  // Listening once it returns; the site gets its push callback here.
  static std::expected<std::unique_ptr<Server>, std::string> start(const ServerSettings& settings, Accounts accounts,
                                                                   Site& site);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "http://127.0.0.1:8480"
  std::string url() const;
  // Closes the listener and every connection and waits for the threads.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace whorlnode::console
