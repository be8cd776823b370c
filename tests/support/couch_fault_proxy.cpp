/*
 * Stands between a CouchDB client and the real server and spoils chosen requests. The peer hands
 * each request to answer, which counts it, then lets the away flag, the hook and the armed faults
 * decide in that order, and passes what is left to forward, a blocking libcurl call. An empty
 * result from forward becomes a hang-up for the client. Armed faults and the hook are guarded by
 * mutex_, while the counter and the away flag are atomics, so a running transfer can watch the
 * flag without the lock.
 */
#include "support/couch_fault_proxy.hpp"

#include <curl/curl.h>

#include <memory>

namespace whorlnode::testing {
namespace {

// libcurl treats a return value other than the byte count it passed in as a write error and fails
// the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Aborts a forwarded transfer (a long-poll in flight) once the proxy goes away.
int abort_when_away(void* away, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(away)->load() ? 1 : 0;
}

// One blocking request to the real server; none when it cannot be reached
// or the proxy went away meanwhile.
std::optional<PeerResponse> forward(const std::string& upstream, const PeerRequest& request,
                                    std::atomic<bool>& away) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  std::string url = upstream + request.target;
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not suit requests running on
  // several worker threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 60000L);
  // The progress callback is called only with NOPROGRESS off. Its return of 1 makes perform fail,
  // so forward returns nothing.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, abort_when_away);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &away);
  curl_slist* headers = nullptr;
  if (!request.body.empty() || request.method == "PUT" || request.method == "POST") {
    // libcurl keeps only the pointer, so request.body must stay unchanged until perform returns.
    // The explicit size keeps a body with NUL bytes whole.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  if (request.method == "GET") curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  const auto rc = curl_easy_perform(curl.get());
  // The list is not copied by libcurl, so it can be freed only after perform.
  curl_slist_free_all(headers);
  // An HTTP error status still counts as CURLE_OK here, so a 404 or 409 from the server is passed
  // on like any answer.
  if (rc != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return PeerResponse::json(static_cast<int>(status), std::move(body));
}

}  // namespace

const char* describe(CouchFault fault) {
  switch (fault) {
    case CouchFault::ServerError: return "500";
    case CouchFault::Conflict: return "409";
    case CouchFault::DroppedConnection: return "drop";
    case CouchFault::DroppedAfterCommit: return "drop-after-commit";
  }
  return "fault";
}

CouchFaultProxy::CouchFaultProxy(std::string upstream_url) : upstream_(std::move(upstream_url)) {
  peer_.set_handler([this](const PeerRequest& request) { return answer(request); });
}

void CouchFaultProxy::fail_nth(std::size_t n, CouchFault fault) {
  std::lock_guard lock(mutex_);
  // The target is an absolute count: with seen_ at 4 and n at 2, request 6 fails.
  fail_at_ = seen_.load() + n;
  fault_ = fault;
}

void CouchFaultProxy::fail_next_matching(std::string line_prefix, CouchFault fault) {
  std::lock_guard lock(mutex_);
  fail_line_ = std::move(line_prefix);
  line_fault_ = fault;
}

void CouchFaultProxy::disarm() {
  std::lock_guard lock(mutex_);
  fail_at_.reset();
  fail_line_.reset();
}

void CouchFaultProxy::set_hook(RequestHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::optional<PeerResponse> CouchFaultProxy::answer(const PeerRequest& request) {
  // Counted before the away check, so requests dropped while away also move the count towards an
  // armed fail_nth.
  const std::size_t index = ++seen_;
  if (away_) return PeerResponse::hang_up();
  RequestHook hook;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the hook runs without the lock. It can then call fail_nth or set_hook itself,
    // and several requests can be in their hooks at once.
    hook = hook_;
  }
  if (hook) {
    auto hooked = hook(request);
    // A refusal to forward wins over status and after_forward. A hook result with none of the
    // three set falls through to the armed faults.
    if (!hooked.forward) return PeerResponse::hang_up();
    if (hooked.status) return PeerResponse::json(*hooked.status, R"({"error":"internal_server_error","reason":"injected"})");
    if (hooked.after_forward) {
      auto forwarded = forward(upstream_, request, away_);
      // Runs even when the forward failed, so a test waiting on it is still released.
      hooked.after_forward();
      if (!forwarded) return PeerResponse::hang_up();
      return forwarded;
    }
  }
  {
    std::lock_guard lock(mutex_);
    std::optional<CouchFault> fault;
    if (fail_line_ && request.line().starts_with(*fail_line_)) {
      fault = line_fault_;
      // Each armed fault fires once. The prefix is tried before the count, and one request meets
      // at most one fault.
      fail_line_.reset();
    } else if (fail_at_ && *fail_at_ == index) {
      fault = fault_;
      fail_at_.reset();
    }
    if (fault) {
      switch (*fault) {
        case CouchFault::ServerError:
          return PeerResponse::json(500, R"({"error":"internal_server_error","reason":"injected"})");
        case CouchFault::Conflict:
          return PeerResponse::json(409, R"({"error":"conflict","reason":"Document update conflict."})");
        case CouchFault::DroppedConnection: return PeerResponse::hang_up();
        case CouchFault::DroppedAfterCommit: {
          auto forwarded = forward(upstream_, request, away_);
          (void)forwarded;
          return PeerResponse::hang_up();
        }
      }
    }
  }
  // The lock is released by now, so a long poll here does not hold up other requests.
  auto forwarded = forward(upstream_, request, away_);
  if (!forwarded) return PeerResponse::hang_up();
  return forwarded;
}

}  // namespace whorlnode::testing
