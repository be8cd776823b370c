#pragma once
// A small HTTP client for CouchDB: libcurl easy handles run on a thread pool
// and are awaited from the event loop. The awaiting coroutine resumes on its
// own executor. Credentials travel as user-info of the URL (curl turns them
// into Basic authentication), the password possibly from the connection
// defaults below; no error text ever carries them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "couchdb/status_text.hpp"
#include "support/offload.hpp"

namespace whorlnode::couchdb {

enum class Method : std::uint8_t { Get, Put, Post, Delete };
std::string_view method_name(Method method);

struct HttpError {
  std::string text;  // already free of URL credentials
  // The client's own time-out ended the request: a caller that expects a
  // server to hold a request open (a long poll) can tell this from a failure.
  bool timed_out = false;
  const std::string& message() const { return text; }
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // Set when the status arrived but the body could not be read in full; `body`
  // is then empty.
  std::optional<HttpError> body_error;

  bool success() const { return status >= 200 && status <= 299; }
  // The body for a request that needs it; an unreadable body is an error.
  std::expected<std::string_view, HttpError> readable_body() const;
  // The body for an error report: empty when it could not be read.
  const std::string& body_or_empty() const { return body; }
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// The process-wide pool for blocking transfers. Created on first use and never
// destroyed, so a transfer still running at exit (a long poll) cannot hold the
// process up in a static destructor.
std::shared_ptr<asio::thread_pool> default_pool();

// What every request to CouchDB adds, set once at start-up before the first
// client is created: the CA that signed the server's certificate (none: the
// system's trust store) and the password of the user named in the URL, so
// the URL and the environment need not hold it. Never in any error text.
struct ConnectionDefaults {
  std::optional<std::string> ca_file;
  std::optional<std::string> password;
};
void set_connection_defaults(ConnectionDefaults defaults);

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // `timeout` bounds a whole request (connect, send, wait, read); none means a
  // request may wait forever.
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(
      std::shared_ptr<asio::thread_pool> pool = default_pool(),
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request; a JSON body goes with Content-Type: application/json.
  // If the awaiting coroutine is cancelled it resumes at once with an error;
  // the transfer itself is aborted in the background.
  asio::awaitable<HttpResult> request(Method method, std::string url,
                                      std::optional<std::string> json_body = std::nullopt);

  // Runs `job` on the transfers' pool and resumes with its result. For work
  // on an answer that would hold the event loop for milliseconds (reading a
  // page of thousands of documents), so the reader's exchanges go on
  // meanwhile. `job` must own everything it touches: a cancelled awaiter
  // resumes at once with `on_cancel()` while the job may still run.
  template <class R>
  asio::awaitable<R> off_loop(std::function<R()> job, std::function<R()> on_cancel) const {
    co_return co_await support::run_on_pool(*pool_, std::move(job), std::move(on_cancel));
  }

  std::string debug_string() const;

  struct Transfer;  // one request's shared state (internal)

 private:
  HttpClient(std::shared_ptr<asio::thread_pool> pool, std::optional<std::chrono::milliseconds> timeout);
  HttpResult perform(Transfer& transfer);
  void* take_handle();
  void give_back(void* handle);

  std::shared_ptr<asio::thread_pool> pool_;
  std::optional<std::chrono::milliseconds> timeout_;
  // Idle easy handles, kept so their connections are reused (keep-alive).
  std::mutex idle_mutex_;
  std::vector<void*> idle_;
};

}  // namespace whorlnode::couchdb
