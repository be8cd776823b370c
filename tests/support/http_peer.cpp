/*
 * Serves scripted HTTP answers on a loopback port, with one thread accepting connections and one
 * more for each connection. A connection's thread reads a request, has it recorded, picks an
 * answer, then sends it or breaks off as the answer's mode says. One mutex guards the script, the
 * record, the open descriptors and the worker list. One condition variable wakes both tests
 * waiting for requests and answers being held back. Shutting down depends on order: wake
 * everything, join the acceptor, then join the workers.
 */
#include "support/http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace whorlnode::testing {
namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; otherwise SIGPIPE could end the whole test program.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Reads one request from `buffer` + the socket; false when the peer closed.
bool read_request(int fd, std::string& buffer, PeerRequest& out, bool& expects_continue) {
  std::size_t head_end;
  // Searches the whole buffer after each read, so a blank line split across two reads is still
  // found. Bytes left over from the previous request are looked at before the socket is read.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::string head = buffer.substr(0, head_end);
  buffer.erase(0, head_end + 4);

  out = PeerRequest{};
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  std::size_t sp1 = first.find(' ');
  // For "GET /db HTTP/1.1" the spaces are at 3 and 7, so the target is the 3 characters from index
  // 4: "/db".
  std::size_t sp2 = first.find(' ', sp1 + 1);
  out.method = first.substr(0, sp1);
  out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // The blank line is already cut off, so a request without headers has no line end left and the
  // loop is skipped.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    // Lines without a colon are skipped, and a repeated header keeps its last value.
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      out.headers[lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  // A client that sent this header may hold its body back until the interim answer comes, so that
  // answer must go out before the body is read.
  expects_continue = lower(out.header("expect")) == "100-continue";
  if (expects_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;

  std::size_t length = 0;
  if (auto cl = out.header("content-length"); !cl.empty()) length = std::stoul(cl);
  while (buffer.size() < length) {
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // Takes just the announced bytes; anything after them is the start of the next request on this
  // connection and stays in the buffer.
  out.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

}  // namespace

PeerResponse PeerResponse::json(int status, std::string body) {
  PeerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Copies of this response share the one body, so even a large fallback is cheap to hand out
// repeatedly.
PeerResponse PeerResponse::json_shared(int status, std::shared_ptr<const std::string> body) {
  PeerResponse r;
  r.status = status;
  r.shared_body = std::move(body);
  return r;
}

PeerResponse PeerResponse::truncated(int status, std::string partial_body) {
  PeerResponse r = json(status, std::move(partial_body));
  r.mode = Mode::TruncatedBody;
  return r;
}

PeerResponse PeerResponse::stalled(int status, std::string partial_body) {
  PeerResponse r = json(status, std::move(partial_body));
  r.mode = Mode::StalledBody;
  return r;
}

PeerResponse PeerResponse::hang_up() {
  PeerResponse r;
  r.mode = Mode::HangUp;
  return r;
}

// Changes a copy, so it can be chained on a factory call, as in json(200, "{}").after(wait), and
// leaves the original undelayed.
PeerResponse PeerResponse::after(std::chrono::milliseconds wait) const {
  PeerResponse r = *this;
  r.delay = wait;
  return r;
}

std::string PeerRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpPeer::HttpPeer() : fallback_(PeerResponse::json(404, R"({"error":"not_found","reason":"missing"})")) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("http peer: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads back which one it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("http peer: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket listens and all members exist, since the thread uses them at
  // once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpPeer::~HttpPeer() { stop(); }

std::string HttpPeer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HttpPeer::enqueue(PeerResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void HttpPeer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HttpPeer::set_fallback(PeerResponse response) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(response);
}

std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> HttpPeer::request_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.line());
  return out;
}

std::size_t HttpPeer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Counts from construction, not from this call. A request is recorded before it is answered, so
// the client may still be waiting when this returns true.
bool HttpPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpPeer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Shutdown wakes workers blocked on a socket but leaves the descriptor open; each worker
    // closes its own.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    // With the acceptor joined, no worker can be added any more. They are joined without the mutex
    // because each needs it to finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void HttpPeer::accept_loop() {
  while (true) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    // Head and body go out in separate sends; without this a small body could wait for the
    // client's delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // A connection accepted while stop() runs missed its shutdown pass, so it is closed here
    // instead of getting a worker that stop() could wait on forever.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

PeerResponse HttpPeer::next_response(const PeerRequest& request) {
  std::unique_lock lock(mutex_);
  requests_.push_back(request);
  changed_.notify_all();
  if (handler_) {
    // The handler runs as a copy and without the lock, so it may call this peer's own methods,
    // such as enqueue, without deadlock.
    Handler handler = handler_;
    lock.unlock();
    if (auto r = handler(request)) return std::move(*r);
    lock.lock();
  }
  if (!queue_.empty()) {
    PeerResponse r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  return fallback_;
}

// Returns false when stop() ended the wait. New requests notify the same condition variable, but
// the predicate sends those wake-ups back to waiting.
bool HttpPeer::hold(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, delay, [this] { return stopping_; });
  return !stopping_;
}

// Answers requests on one connection until the client closes, a send fails, stop() steps in or the
// response's mode ends it.
void HttpPeer::serve(int fd) {
  std::string buffer;
  while (true) {
    PeerRequest request;
    bool expects_continue = false;
    if (!read_request(fd, buffer, request, expects_continue)) break;
    PeerResponse response = next_response(request);
    if (response.delay.count() > 0 && !hold(response.delay)) break;
    if (response.mode == PeerResponse::Mode::HangUp) break;

    std::string reason = response.reason.empty() ? "Peer" : response.reason;
    const std::string& body = response.shared_body ? *response.shared_body : response.body;
    std::size_t announced = body.size();
    const bool short_body =
        response.mode == PeerResponse::Mode::TruncatedBody || response.mode == PeerResponse::Mode::StalledBody;
    // A 20-byte body is announced as 120, so the client keeps expecting 100 bytes that never come.
    if (short_body) announced += 100;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", response.status,
                                   reason, response.content_type, announced);
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!send_all(fd, head) || !send_all(fd, body)) break;
    if (response.mode == PeerResponse::Mode::TruncatedBody) break;
    if (response.mode == PeerResponse::Mode::StalledBody) {
      // Silent until the client gives up and closes (or stop() shuts the
      // socket down); whatever it still sends is ignored.
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      break;
    }
  }
  std::lock_guard lock(mutex_);
  // Unlisted and closed under one lock: the kernel may reuse the number at once, and stop() must
  // not shut down a stranger's socket.
  std::erase(connections_, fd);
  ::close(fd);
}

}  // namespace whorlnode::testing
