/*
 * Relays TCP bytes between clients and an upstream on loopback while logging requests and answer
 * sizes with their times. An acceptor thread opens one upstream connection per client and starts
 * two pump threads for it, one for each direction. The request pump also parses the heads it
 * forwards, and the query methods read the logs that the pumps fill. The logs, the connection list
 * and stopping_ share mutex_. The destructor must wake the blocked threads by shutting their
 * sockets down before it joins them.
 */
#include "support/counting_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace whorlnode::testing {
namespace {

// A single send may take only part of the data, so this loops until all is out. MSG_NOSIGNAL turns
// a closed peer into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Turns off Nagle's algorithm, so small pieces are not held back and the relay adds little delay
// of its own.
void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

// The body length announced by a request head (Content-Length); 0 without one.
std::size_t content_length(std::string_view head) {
  // Header names are case-insensitive, so the search runs on a lower-case copy.
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break ties the match to the start of a header line, so a name that merely
  // ends in content-length does not match. The 17 added below is the length of this search text.
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  at += 17;
  while (at < lower.size() && lower[at] == ' ') ++at;
  std::size_t value = 0;
  while (at < lower.size() && std::isdigit(static_cast<unsigned char>(lower[at])))
    value = value * 10 + static_cast<std::size_t>(lower[at++] - '0');
  return value;
}

}  // namespace

// Both descriptors stay open until the relay's destructor, even after the pumps have ended. Their
// numbers therefore cannot be reused for another socket before the destructor shuts them down.
struct CountingRelay::Connection {
  int client = -1;
  int upstream = -1;
  std::thread requests;
  std::thread answers;
};

CountingRelay::CountingRelay(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("relay: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("relay: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and port_ is known.
  acceptor_ = std::thread([this] { accept_loop(); });
}

CountingRelay::~CountingRelay() {
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that accept_loop takes before adding a connection. A connection
    // accepted at this moment is either in the list and shut down here, or closed by the loop
    // itself.
    stopping_ = true;
    for (auto& c : connections_) {
      ::shutdown(c->client, SHUT_RDWR);
      ::shutdown(c->upstream, SHUT_RDWR);
    }
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  // No new connection can appear once the acceptor has ended.
  for (auto& c : connections_) {
    // Joined without holding mutex_, because a pump may still need it to log a last entry before
    // it ends.
    if (c->requests.joinable()) c->requests.join();
    if (c->answers.joinable()) c->answers.join();
    ::close(c->client);
    ::close(c->upstream);
  }
}

std::string CountingRelay::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::size_t CountingRelay::count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Both ends are inclusive, so a request exactly on the border of two adjoining windows counts in
// both.
std::size_t CountingRelay::count_between(WallClock::time_point from, WallClock::time_point to) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const auto& r) { return r.first >= from && r.first <= to; }));
}

std::vector<std::string> CountingRelay::request_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.second);
  return out;
}

// Works by chunk, not by answer: if 300 bytes of an answer arrive inside the window and 200 after
// it, 300 are counted.
std::size_t CountingRelay::answer_bytes_between(WallClock::time_point from, WallClock::time_point to) const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& a : answers_)
    if (a.first >= from && a.first <= to) total += a.second;
  return total;
}

std::vector<std::string> CountingRelay::request_lines_between(WallClock::time_point from,
                                                              WallClock::time_point to) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_)
    if (r.first >= from && r.first <= to) out.push_back(r.second);
  return out;
}

void CountingRelay::accept_loop() {
  for (;;) {
    int client = ::accept(listen_fd_, nullptr, nullptr);
    // The destructor's shutdown of the listening socket makes accept fail, which ends the thread.
    if (client < 0) return;
    no_delay(client);
    int upstream = connect_loopback(upstream_port_);
    // With the upstream unreachable, the client just sees its connection close, and the relay goes
    // on accepting.
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(client);
      ::close(upstream);
      return;
    }
    auto connection = std::make_unique<Connection>();
    connection->client = client;
    connection->upstream = upstream;
    // Moving the unique_ptr into the list does not move the Connection, so the threads can keep
    // this pointer.
    Connection* c = connection.get();
    c->requests = std::thread([this, c] { pump_requests(c); });
    c->answers = std::thread([this, c] { pump_answers(c); });
    connections_.push_back(std::move(connection));
  }
}

// Forwards the client's bytes at once and, beside that, follows the request
// framing (head, then Content-Length bytes of body) to count requests.
void CountingRelay::pump_requests(Connection* c) {
  std::string head;
  std::size_t body_left = 0;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(c->client, chunk, sizeof chunk, 0);
    // Sent on before parsing, so counting never delays the bytes. Leaving the loop closes only the
    // sending side of the upstream, so an answer under way can still come back.
    if (n <= 0 || !send_all(c->upstream, chunk, static_cast<std::size_t>(n))) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      if (body_left > 0) {
        const std::size_t take = std::min(body_left, data.size());
        body_left -= take;
        data.remove_prefix(take);
        continue;
      }
      // Part of the head may have come in earlier chunks. With 10 bytes held and the blank line
      // found at 28, this chunk gave 28 + 4 - 10 = 22 bytes to the head, and the rest is body or
      // the next request.
      const std::size_t before = head.size();
      head.append(data);
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        data = {};
        continue;
      }
      const auto now = WallClock::now();
      const std::size_t consumed = end + 4 - before;
      data.remove_prefix(consumed);
      head.resize(end + 4);
      const auto line_end = head.find("\r\n");
      // Cuts the line at its last space, so "GET /db HTTP/1.1" is logged as "GET /db".
      const std::string line = head.substr(0, head.rfind(' ', line_end));
      body_left = content_length(head);
      {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(now, line);
      }
      head.clear();
    }
  }
  ::shutdown(c->upstream, SHUT_WR);
}

// When the server closes or the client is gone, the client socket is shut down both ways. That
// also wakes pump_requests from its recv, so both threads of the connection end.
void CountingRelay::pump_answers(Connection* c) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(c->upstream, chunk, sizeof chunk, 0);
    if (n > 0) {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(WallClock::now(), static_cast<std::size_t>(n));
    }
    if (n <= 0 || !send_all(c->client, chunk, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(c->client, SHUT_RDWR);
}

}  // namespace whorlnode::testing
