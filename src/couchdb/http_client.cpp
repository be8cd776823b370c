/*
 * Runs blocking libcurl transfers on a thread pool and lets coroutines await them. request() puts
 * the method, URL and body into a shared Transfer; perform() runs it with a handle borrowed from
 * the idle list and turns the outcome into a response or an HttpError. Threads share that list,
 * under its mutex, the abort flag of a transfer and the connection defaults, which have no lock.
 * request() uses shared_from_this(), so a client must be owned by a shared_ptr, as create()
 * arranges.
 */
#include "couchdb/http_client.hpp"

#include <atomic>
#include <functional>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/encoding.hpp"
#include "support/offload.hpp"

namespace whorlnode::couchdb {

// Owned jointly by the job and the cancel function, so it outlives whichever ends first. The other
// fields are set before the job is handed over and only read after that, so abort alone is atomic.
struct HttpClient::Transfer {
  Method method = Method::Get;
  std::string url;
  std::optional<std::string> body;
  // Set when the awaiting side gave up; the progress callback then ends the transfer.
  std::atomic<bool> abort{false};
};

namespace {

// This does not limit transfers: six at once use six handles, and when they are given back four
// are kept and two freed.
constexpr std::size_t kMaxIdleHandles = 4;
constexpr std::size_t kDefaultPoolThreads = 4;

std::once_flag curl_init_once;

// Written once before any transfer starts, read by every transfer after.
ConnectionDefaults& connection_defaults() {
  static ConnectionDefaults defaults;
  return defaults;
}

struct BodySink {
  CURL* handle = nullptr;
  std::string text;
  bool sized = false;
};

// Sizes the buffer once from Content-Length: growing a multi-megabyte answer
// step by step costs more in copies and fresh pages than reading it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (!sink->sized) {
    sink->sized = true;
    curl_off_t length = -1;
    // A chunked reply has no known length and reports -1. Above 1 GiB nothing is reserved ahead,
    // so a huge header value cannot force a huge allocation; the text then grows as it arrives.
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        length <= (curl_off_t{1} << 30))
      sink->text.reserve(static_cast<std::size_t>(length));
  }
  sink->text.append(data, size * count);
  // Returning any other count would make libcurl end the transfer with a write error.
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpClient::Transfer*>(user)->abort.load() ? 1 : 0;
}

// Errors that happen while the body is read, after the status line arrived.
bool is_body_error(CURLcode rc) {
  // Some of these, a timeout for one, can also come before a status line, so perform() tests the
  // status as well.
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2_STREAM:
    case CURLE_READ_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Put: return "PUT";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::expected<std::string_view, HttpError> HttpResponse::readable_body() const {
  if (body_error) return std::unexpected(*body_error);
  return std::string_view(body);
}

void set_connection_defaults(ConnectionDefaults defaults) { connection_defaults() = std::move(defaults); }

std::shared_ptr<asio::thread_pool> default_pool() {
  // The pointer is not deleted, so no static destructor joins the pool's threads at exit.
  static auto* pool = new std::shared_ptr<asio::thread_pool>(
      std::make_shared<asio::thread_pool>(kDefaultPoolThreads));
  return *pool;
}

HttpClient::HttpClient(std::shared_ptr<asio::thread_pool> pool, std::optional<std::chrono::milliseconds> timeout)
    : pool_(std::move(pool)), timeout_(timeout) {}

HttpClient::~HttpClient() {
  // A running job holds a shared_ptr to the client, so no handle is on loan here and the list
  // needs no lock.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(
    std::shared_ptr<asio::thread_pool> pool, std::optional<std::chrono::milliseconds> timeout) {
  CURLcode init_rc = CURLE_OK;
  std::call_once(curl_init_once, [&init_rc] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_rc != CURLE_OK)
    return std::unexpected(HttpError{fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(init_rc))});
  if (!pool) return std::unexpected(HttpError{"no thread pool for HTTP transfers"});
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(pool), timeout));
  // Prove that a handle can be made now rather than at the first request.
  void* handle = client->take_handle();
  if (handle == nullptr) return std::unexpected(HttpError{"cannot create a libcurl handle"});
  client->give_back(handle);
  return client;
}

std::string HttpClient::debug_string() const {
  return timeout_ ? fmt::format("HttpClient {{ timeout: {}ms }}", timeout_->count())
                  : std::string("HttpClient { timeout: None }");
}

// Takes the handle given back last. It still has options from its previous transfer, which
// perform() resets. The result is null when libcurl cannot make a new one.
void* HttpClient::take_handle() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* handle) {
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

asio::awaitable<HttpResult> HttpClient::request(Method method, std::string url,
                                                std::optional<std::string> json_body) {
  auto transfer = std::make_shared<Transfer>();
  transfer->method = method;
  transfer->url = std::move(url);
  transfer->body = std::move(json_body);
  auto self = shared_from_this();
  std::function<HttpResult()> job = [self, transfer] { return self->perform(*transfer); };
  std::function<HttpResult()> on_cancel = [transfer] {
    // This does not wait for the pool thread: a queued job sees the flag at the start of
    // perform(), a running one at its next progress call.
    transfer->abort.store(true);
    return HttpResult(std::unexpected(HttpError{"request cancelled"}));
  };
  co_return co_await support::run_on_pool(*pool_, std::move(job), std::move(on_cancel));
}

HttpResult HttpClient::perform(Transfer& transfer) {
  auto describe = [&transfer](std::string_view detail) {
    // libcurl's own texts name host and port, never the user-info.
    return HttpError{fmt::format("{} {}: {}", method_name(transfer.method), support::redact_url(transfer.url), detail)};
  };
  if (transfer.abort.load()) return std::unexpected(HttpError{"request cancelled"});

  CURL* h = static_cast<CURL*>(take_handle());
  if (h == nullptr) return std::unexpected(describe("cannot create a libcurl handle"));
  // Clears the last transfer's options but keeps its open connections for reuse.
  curl_easy_reset(h);

  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink body{h, {}, false};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  // A header with nothing after the colon tells libcurl to leave it out. Without this, a PUT with
  // no body would go out with the form type libcurl gives a POST.
  headers = curl_slist_append(headers, transfer.body ? "Content-Type: application/json" : "Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, transfer.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // libcurl calls on_progress only when this is 0; otherwise a running transfer could not be
  // cancelled.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  if (timeout_) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_->count()));
  const ConnectionDefaults& defaults = connection_defaults();
  if (defaults.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, defaults.ca_file->c_str());
  // The user stays the URL's; only the password comes from here.
  if (defaults.password) curl_easy_setopt(h, CURLOPT_PASSWORD, defaults.password->c_str());

  const std::string empty;
  // libcurl does not copy CURLOPT_POSTFIELDS, so the string behind payload must live until
  // curl_easy_perform() returns.
  const std::string& payload = transfer.body ? *transfer.body : empty;
  switch (transfer.method) {
    case Method::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
    case Method::Put:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
      if (transfer.method == Method::Put) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Delete:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Must be read before give_back(), after which another thread may reset the handle. The status
  // stays 0 when no status line arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // The handle keeps no pointer to this frame past reset.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  give_back(h);

  if (rc == CURLE_OK) return HttpResponse{static_cast<int>(status), std::move(body.text), std::nullopt};
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(HttpError{"request cancelled"});
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  // If 3 MB of a 5 MB answer with status 200 arrive before the connection closes, the caller gets
  // status 200, an empty body and body_error; the partial text is dropped. Without a status, the
  // same failure is returned as an HttpError.
  if (status > 0 && is_body_error(rc)) {
    HttpError body_error = describe("cannot read response body: " + detail);
    body_error.timed_out = timed_out;
    return HttpResponse{static_cast<int>(status), {}, std::move(body_error)};
  }
  HttpError error = describe(detail);
  error.timed_out = timed_out;
  return std::unexpected(std::move(error));
}

}  // namespace whorlnode::couchdb
