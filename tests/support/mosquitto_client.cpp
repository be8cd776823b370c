#include "support/mosquitto_client.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include "mqtt/connect_security.hpp"
#include "mqtt/tcp_nodelay.hpp"

namespace whorlnode::testing {
namespace {

// A test program's TLS clients end like whorlnode-ctl's: their network
// threads may still be ending as the program exits (see the function).
[[maybe_unused]] const bool openssl_kept_until_exit = (mqtt::keep_openssl_until_exit(), true);

}  // namespace

MqttTestClient::MqttTestClient(std::uint16_t port, std::string client_id)
    : MqttTestClient(port, std::move(client_id), MqttLogin{}) {}

MqttTestClient::MqttTestClient(std::uint16_t port, std::string client_id, const MqttLogin& login) {
  const std::string host = "127.0.0.1";
  mqtt::MqttSecurity security;
  if (!login.username.empty()) security.username = login.username, security.password = login.password;
  if (!login.ca_file.empty()) security.tls = true, security.ca_file = login.ca_file;
  client_ = std::make_unique<::mqtt::async_client>(mqtt::server_uri(host, port, security.tls), client_id,
                                                 ::mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
  client_->set_message_callback([this](::mqtt::const_message_ptr m) {
    ReceivedMessage r{m->get_topic(), m->get_payload_str(), m->get_qos(), m->is_retained()};
    std::unique_lock lock(mutex_);
    if (closing_) return;
    if (handler_) {
      auto handler = handler_;
      lock.unlock();
      handler(r);
      return;
    }
    kept_.push_back(std::move(r));
    arrived_.notify_all();
  });
  ::mqtt::connect_options options;
  options.set_mqtt_version(MQTTVERSION_3_1_1);
  options.set_clean_session(true);
  options.set_keep_alive_interval(std::chrono::seconds(30));
  mqtt::apply_security(options, security);
  auto before = mqtt::sockets_to_peer(host, port);
  try {
    client_->connect(options)->wait();
  } catch (const ::mqtt::exception& e) {
    ADD_FAILURE() << "test client could not connect: " << e.what();
    return;
  }
  // Same socket settings as the service's client, so that latencies compare.
  mqtt::set_tcp_nodelay_to_peer(host, port, before);
}

// No DISCONNECT: Paho's can take a second or two to complete, and the broker
// treats a closed socket just as well for a client without a will.
//
// Paho delivers on its own thread until its client is destroyed, so nothing
// the callback writes may go before it: deliveries are turned away first,
// then the Paho client goes while the rest of this object still exists.
MqttTestClient::~MqttTestClient() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  client_.reset();
}

void MqttTestClient::subscribe(const std::string& filter, int qos) {
  try {
    client_->subscribe(filter, qos)->wait();
  } catch (const ::mqtt::exception& e) {
    ADD_FAILURE() << "subscribe " << filter << ": " << e.what();
  }
}

bool MqttTestClient::try_subscribe(const std::string& filter, int qos) {
  try {
    client_->subscribe(filter, qos)->wait();
    return true;
  } catch (const ::mqtt::exception&) {
    return false;
  }
}

void MqttTestClient::unsubscribe(const std::string& filter) {
  try {
    client_->unsubscribe(filter)->wait();
  } catch (const ::mqtt::exception& e) {
    ADD_FAILURE() << "unsubscribe " << filter << ": " << e.what();
  }
}

void MqttTestClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  try {
    client_->publish(topic, payload.data(), payload.size(), qos, retain)->wait();
  } catch (const ::mqtt::exception& e) {
    ADD_FAILURE() << "publish " << topic << ": " << e.what();
  }
}

void MqttTestClient::publish_nowait(const std::string& topic, const std::string& payload, int qos) {
  try {
    client_->publish(topic, payload.data(), payload.size(), qos, false);
  } catch (const ::mqtt::exception& e) {
    ADD_FAILURE() << "publish " << topic << ": " << e.what();
  }
}

void MqttTestClient::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::optional<ReceivedMessage> MqttTestClient::wait_for(const std::string& topic, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<ReceivedMessage> found;
  arrived_.wait_for(lock, timeout, [&] {
    auto& cursor = cursors_[topic];
    for (std::size_t i = cursor; i < kept_.size(); ++i) {
      if (kept_[i].topic != topic) continue;
      found = kept_[i];
      cursor = i + 1;
      return true;
    }
    return false;
  });
  return found;
}

std::vector<ReceivedMessage> MqttTestClient::messages() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

bool MqttTestClient::wait_count(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return kept_.size() >= count; });
}

void MqttTestClient::clear() {
  std::lock_guard lock(mutex_);
  kept_.clear();
  cursors_.clear();
}

}  // namespace whorlnode::testing
