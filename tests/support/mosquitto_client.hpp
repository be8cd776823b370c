#pragma once
// A plain MQTT client for tests and benchmarks, speaking to the test broker
// the way the service's clients do. Blocking calls, meant for the test's own
// thread (never for the event loop under test).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mqtt {
class async_client;
}

namespace whorlnode::testing {

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

// How a client logs in to a locked-down broker.
struct MqttLogin {
  std::string username;
  std::string password;
  std::string ca_file;  // TLS, the broker's certificate checked against it; empty: plain TCP
};

class MqttTestClient {
 public:
  using Handler = std::function<void(const ReceivedMessage&)>;

  // Connects (clean session, MQTT 3.1.1) or fails the current test.
  MqttTestClient(std::uint16_t port, std::string client_id);
  // The same as an account of a broker with passwords (and TLS).
  MqttTestClient(std::uint16_t port, std::string client_id, const MqttLogin& login);
  ~MqttTestClient();
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // Waits for the SUBACK.
  void subscribe(const std::string& filter, int qos = 1);
  // The same for a subscription the broker may refuse: whether it was granted.
  bool try_subscribe(const std::string& filter, int qos = 1);
  void unsubscribe(const std::string& filter);
  // Hands the message to the client without waiting for anything; usable
  // from a handler (on the client's own thread).
  void publish_nowait(const std::string& topic, const std::string& payload, int qos = 1);
  // Waits until the broker acknowledged the message (QoS 1) or it was sent (QoS 0).
  // A retained message is kept by the broker and handed to every later subscription.
  void publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false);
  // Hands each message to `handler` on the client's thread, instead of keeping it.
  void set_handler(Handler handler);

  // The next kept message with exactly this topic, after the one the previous
  // wait_for of the same topic returned; none on time-out. Nothing is removed.
  std::optional<ReceivedMessage> wait_for(const std::string& topic, std::chrono::milliseconds timeout);
  // Every message kept so far, in arrival order.
  std::vector<ReceivedMessage> messages() const;
  // Waits until at least `count` messages are kept.
  bool wait_count(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  std::unique_ptr<::mqtt::async_client> client_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<ReceivedMessage> kept_;
  std::map<std::string, std::size_t> cursors_;
  Handler handler_;
  bool closing_ = false;  // set first in the destructor: deliveries are dropped
};

}  // namespace whorlnode::testing
