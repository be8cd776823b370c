#pragma once
// whorlnode-ctl's MQTT connection: Paho's client with blocking calls, each
// bounded by a deadline, and the incoming messages kept in arrival order.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "mqtt/connect_security.hpp"

namespace mqtt {
class async_client;
}

namespace whorlnode::ctl {

struct Message {
  std::string topic;
  std::string payload;
};
struct Lost {
  std::string cause;
};
struct TimedOut {};
using Next = std::variant<Message, Lost, TimedOut>;

class Link {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects with a clean session and no last will, as `security` says (the
  // default: anonymous plain TCP). A refusal says which it was.
  static std::expected<std::unique_ptr<Link>, std::string> connect(const std::string& host, std::uint16_t port,
                                                                   const std::string& client_id,
                                                                   std::chrono::milliseconds timeout,
                                                                   const mqtt::MqttSecurity& security = {});
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Each waits for the broker's acknowledgement until `deadline`.
  std::expected<void, std::string> subscribe(const std::string& filter, Clock::time_point deadline);
  std::expected<void, std::string> publish(const std::string& topic, const std::string& payload,
                                           Clock::time_point deadline);

  // The next message to arrive, the loss of the connection, or nothing by `deadline`.
  Next next(Clock::time_point deadline);

  // Says goodbye to the broker, waiting at most a moment.
  void disconnect();

 private:
  Link() = default;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Message> inbox_;
  std::optional<std::string> lost_;
  // Last, so that it goes first: its callbacks use the members above.
  std::unique_ptr<::mqtt::async_client> client_;
};

}  // namespace whorlnode::ctl
