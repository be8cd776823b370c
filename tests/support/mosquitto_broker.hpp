#pragma once
// A mosquitto broker for tests: its own config on a free loopback port,
// started as a child process and stopped (killed) with the object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace whorlnode::testing {

class MosquittoBroker {
 public:
  // Starts the broker and waits until it accepts connections; fails the
  // current test (ADD_FAILURE) when it does not come up. `extra_config` is
  // appended to the configuration (whole lines).
  explicit MosquittoBroker(std::string extra_config = {});
  // A broker configured by the caller: `config` gives the whole configuration
  // for the port chosen (its listeners, access control, TLS); only logging
  // and persistence are added here.
  using ConfigText = std::function<std::string(std::uint16_t port)>;
  explicit MosquittoBroker(ConfigText config);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  std::uint16_t port() const { return port_; }
  bool running() const { return process_ && process_->running(); }
  // Kills the broker at once: every client loses its connection.
  void kill();
  // What the broker logged (subscriptions and connections included).
  std::string log() const;

 private:
  void start(const ConfigText& config);

  std::string dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace whorlnode::testing
