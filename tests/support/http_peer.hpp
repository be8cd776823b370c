#pragma once
// A scripted HTTP/1.1 peer on loopback for answers a real CouchDB stand-in
// cannot be made to give: a given status with a given body, a body cut short,
// a body that stops coming while the connection stays open, a connection
// closed without an answer, an answer held back for a while.
// A request is answered by the handler when one is set and it answers, else by
// the next scripted response of the queue, else by the fallback. Every request
// is recorded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace whorlnode::testing {

struct PeerResponse {
  enum class Mode {
    Normal,         // status line, headers, the whole body
    TruncatedBody,  // announces more body than it sends, then closes
    StalledBody,    // announces more body than it sends, then stays silent until the client leaves
    HangUp,         // closes the connection without answering
  };
  int status = 200;
  std::string reason;  // empty: "Peer"
  std::string body;
  // When set, sent instead of `body` without copying it (large scripted answers).
  std::shared_ptr<const std::string> shared_body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // held back this long first (cut short by stop)
  Mode mode = Mode::Normal;

  static PeerResponse json(int status, std::string body);
  static PeerResponse json_shared(int status, std::shared_ptr<const std::string> body);
  static PeerResponse truncated(int status, std::string partial_body);
  static PeerResponse stalled(int status, std::string partial_body);
  static PeerResponse hang_up();
  PeerResponse after(std::chrono::milliseconds wait) const;
};

struct PeerRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string line() const { return method + " " + target; }
  std::string header(const std::string& lower_name) const;
};

class HttpPeer {
 public:
  using Handler = std::function<std::optional<PeerResponse>(const PeerRequest&)>;

  HttpPeer();  // listens on a free port of 127.0.0.1
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  void enqueue(PeerResponse response);
  void set_handler(Handler handler);
  void set_fallback(PeerResponse response);  // default: 404 {"error":"not_found","reason":"missing"}

  std::vector<PeerRequest> requests() const;
  std::vector<std::string> request_lines() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops accepting, cuts held-back answers short and closes every connection.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  PeerResponse next_response(const PeerRequest& request);
  bool hold(std::chrono::milliseconds delay);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<PeerResponse> queue_;
  Handler handler_;
  PeerResponse fallback_;
  std::vector<PeerRequest> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

}  // namespace whorlnode::testing
