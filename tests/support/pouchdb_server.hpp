#pragma once
// PouchDB Server (a CouchDB-compatible HTTP server) in memory on a free
// loopback port, for tests of the CouchDB classes, plus small blocking helpers
// to put and read raw documents around the code under test.
//
// Start-up costs about a second, so a test program normally shares one server
// (`PouchDbServer::shared()`) and gives each test a fresh database name. The
// server is killed when the thread that started it ends, so start it from the
// test's main thread.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace whorlnode::testing {

// Runs `task` on a fresh io_context until it finishes; returns its result or
// rethrows its exception.
template <class T>
T run_in_loop(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  auto done = [&result, &failure](std::exception_ptr e, T value) {
    if (e)
      failure = e;
    else
      result.emplace(std::move(value));
  };
  asio::co_spawn(io, std::move(task), std::move(done));
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

struct RawResponse {
  long status = 0;
  std::string body;
  nlohmann::json json() const;  // the body parsed (null when it is not JSON)
};

class PouchDbServer {
 public:
  struct Options {
    // With an admin configured the server checks the credentials it is given;
    // the helpers below then always send them.
    std::optional<std::pair<std::string, std::string>> admin;
  };

  explicit PouchDbServer(Options options);
  PouchDbServer() : PouchDbServer(Options{}) {}
  ~PouchDbServer();
  PouchDbServer(const PouchDbServer&) = delete;
  PouchDbServer& operator=(const PouchDbServer&) = delete;

  // One server without admin for the whole test program, started on first use.
  static PouchDbServer& shared();

  std::uint16_t port() const { return port_; }
  std::string url() const;                   // http://127.0.0.1:<port>
  std::string url_with_credentials() const;  // with the admin's user-info when configured
  // A database name no other test of this program uses (not created).
  std::string fresh_db(std::string_view prefix = "t");

  // Blocking helpers; `path` starts with "/" and is sent as given.
  RawResponse raw(std::string_view method, std::string_view path, std::optional<std::string> body = std::nullopt);
  void create_db(std::string_view db);
  // Puts a document (its "_id" inside), returns the new revision.
  std::string put_doc(std::string_view db, const nlohmann::json& doc);
  void put_docs(std::string_view db, const std::vector<nlohmann::json>& docs);  // one _bulk_docs
  std::optional<nlohmann::json> get_doc(std::string_view db, std::string_view id);
  std::vector<nlohmann::json> all_docs(std::string_view db);  // excluding design documents

  // The server's own log (requests with statuses).
  std::string log() const;

 private:
  Options options_;
  std::string work_dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  unsigned next_db_ = 0;
};

}  // namespace whorlnode::testing
