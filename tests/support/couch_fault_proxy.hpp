#pragma once
// A CouchDB in front of the real one (PouchDB Server) that can be told to
// fail the Nth request it receives (a 500, a 409 or a dropped connection) or
// to be away altogether. Everything else is forwarded as it is.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "support/http_peer.hpp"

namespace whorlnode::testing {

// DroppedAfterCommit forwards the request and hangs up on the answer: the
// write happened, the client cannot know.
enum class CouchFault { ServerError, Conflict, DroppedConnection, DroppedAfterCommit };
// "500", "409", "drop", "drop-after-commit"
const char* describe(CouchFault fault);

// What a request hook decides for one request before it is forwarded: hang up
// unanswered instead, or forward it and run `after_forward` once CouchDB has
// answered and before the answer goes back (the write committed, the client
// not told yet).
struct HookedRequest {
  bool forward = true;
  std::function<void()> after_forward{};
  // Answered with this status (a CouchDB error body) instead of forwarded.
  std::optional<int> status{};
};

class CouchFaultProxy {
 public:
  explicit CouchFaultProxy(std::string upstream_url);

  std::string url() const { return peer_.url(); }

  // Counting from now, the `n`th request (1-based) meets `fault` instead of CouchDB.
  void fail_nth(std::size_t n, CouchFault fault);
  // The first request from now whose "METHOD /path?query" line starts with
  // `line_prefix` meets `fault` instead of CouchDB.
  void fail_next_matching(std::string line_prefix, CouchFault fault);
  void disarm();
  // Requests forwarded or failed since the last reset.
  std::size_t requests() const { return seen_.load(); }
  void reset_count() { seen_ = 0; }
  // While away, every request gets its connection dropped unanswered.
  void set_away(bool away) { away_ = away; }
  // Called for every request (on the proxy's worker threads, possibly several
  // at once) before any armed fault; none: every request is forwarded.
  using RequestHook = std::function<HookedRequest(const PeerRequest&)>;
  void set_hook(RequestHook hook);

 private:
  std::optional<PeerResponse> answer(const PeerRequest& request);

  std::string upstream_;
  HttpPeer peer_;
  std::atomic<std::size_t> seen_{0};
  std::atomic<bool> away_{false};
  std::mutex mutex_;
  std::optional<std::size_t> fail_at_;
  std::optional<std::string> fail_line_;
  CouchFault line_fault_ = CouchFault::ServerError;
  CouchFault fault_ = CouchFault::ServerError;
  RequestHook hook_;
};

}  // namespace whorlnode::testing
