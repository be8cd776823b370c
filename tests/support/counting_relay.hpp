#pragma once
// A TCP relay on loopback in front of an HTTP server that counts the requests
// passing through it, each with the moment it arrived. Bytes are forwarded as
// they come, in both directions, over one upstream connection per client
// connection, so keep-alive and long polls behave as they would without it.
// Benchmarks put one in front of PouchDB Server per service instance to count
// that instance's CouchDB requests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace whorlnode::testing {

class CountingRelay {
 public:
  using WallClock = std::chrono::system_clock;

  explicit CountingRelay(std::uint16_t upstream_port);  // listens on a free port of 127.0.0.1
  ~CountingRelay();
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  std::size_t count() const;
  // Requests whose head had fully arrived in [from, to].
  std::size_t count_between(WallClock::time_point from, WallClock::time_point to) const;
  // "METHOD target" of every request so far, in arrival order.
  std::vector<std::string> request_lines() const;
  // Bytes the server sent back (heads and bodies) that arrived in [from, to].
  std::size_t answer_bytes_between(WallClock::time_point from, WallClock::time_point to) const;
  // "METHOD target" of the requests whose head arrived in [from, to].
  std::vector<std::string> request_lines_between(WallClock::time_point from, WallClock::time_point to) const;

 private:
  struct Connection;
  void accept_loop();
  void pump_requests(Connection* connection);
  void pump_answers(Connection* connection);

  std::uint16_t upstream_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::pair<WallClock::time_point, std::string>> requests_;
  std::vector<std::pair<WallClock::time_point, std::size_t>> answers_;  // each chunk as it arrived
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace whorlnode::testing
