/*
 * Turns Paho's asynchronous client into blocking calls with deadlines. Paho's callbacks put
 * messages and the loss of the connection into members guarded by mutex_, and next() waits on
 * arrived_ to take them out. subscribe and publish wait on their tokens instead and touch none of
 * that state. Callers get failures as text, not as Paho exceptions.
 */
#include "ctl/link.hpp"

#include <mqtt/async_client.h>

#include "mqtt/tcp_nodelay.hpp"

namespace whorlnode::ctl {
namespace {

// A deadline already past gives zero rather than a negative wait.
std::chrono::milliseconds left(Link::Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Link::Clock::now());
  return d.count() > 0 ? d : std::chrono::milliseconds(0);
}

// Paho's waits throw on a failed action and give false on a time-out.
template <class Token>
std::expected<void, std::string> finished(const Token& token, Link::Clock::time_point deadline,
                                          std::string_view what) {
  try {
    if (!token->wait_for(left(deadline))) return std::unexpected(std::string(what) + ": no acknowledgement in time");
    return {};
  } catch (const ::mqtt::exception& e) {
    return std::unexpected(std::string(what) + ": " + e.what());
  }
}

}  // namespace

std::expected<std::unique_ptr<Link>, std::string> Link::connect(const std::string& host, std::uint16_t port,
                                                                const std::string& client_id,
                                                                std::chrono::milliseconds timeout,
                                                                const mqtt::MqttSecurity& security) {
  const auto deadline = Clock::now() + timeout;
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Link> link(new Link());
  const std::string uri = mqtt::server_uri(host, port, security.tls);
  try {
    link->client_ = std::make_unique<::mqtt::async_client>(uri, client_id, ::mqtt::create_options(MQTTVERSION_3_1_1),
                                                           nullptr);
  } catch (const ::mqtt::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The callbacks hold the address of the Link on the heap, which stays the same when the
  // unique_ptr is moved to the caller.
  Link* self = link.get();
  link->client_->set_message_callback([self](::mqtt::const_message_ptr m) {
    if (!m) return;
    std::lock_guard lock(self->mutex_);
    self->inbox_.push_back(Message{m->get_topic(), m->get_payload_str()});
    self->arrived_.notify_all();
  });
  link->client_->set_connection_lost_handler([self](const std::string& cause) {
    std::lock_guard lock(self->mutex_);
    // Never cleared, so once the inbox is empty every later next() reports the loss at once.
    self->lost_ = cause.empty() ? std::string("connection to the broker lost") : cause;
    self->arrived_.notify_all();
  });

  ::mqtt::connect_options options;
  options.set_mqtt_version(MQTTVERSION_3_1_1);
  options.set_clean_session(true);
  options.set_keep_alive_interval(std::chrono::seconds(30));
  // Paho takes whole seconds: 1500 ms becomes 2 s and 250 ms becomes 1 s. The wait on the token
  // below still ends at the exact deadline.
  options.set_connect_timeout(std::max(std::chrono::ceil<std::chrono::seconds>(timeout), std::chrono::seconds(1)));
  // With a clean session the broker forgets the subscriptions, so a silent reconnect would leave
  // the caller waiting for messages that no longer come.
  options.set_automatic_reconnect(false);
  mqtt::apply_security(options, security);
  // Taken before connecting, so the new socket cannot be in it; set_tcp_nodelay_to_peer gets it
  // afterwards.
  const auto before = mqtt::sockets_to_peer(host, port);
  try {
    auto token = link->client_->connect(options);
    if (!token->wait_for(left(deadline))) return std::unexpected(std::string("no answer in time"));
  } catch (const ::mqtt::exception& e) {
    return std::unexpected(
        mqtt::connect_failure_text(e.get_return_code(), e.what(), security, host, port));
  }
  // A request and its reply are small writes back to back; without this,
  // Nagle's algorithm holds each one for the peer's delayed acknowledgement.
  mqtt::set_tcp_nodelay_to_peer(host, port, before);
  return link;
}

// Defined here because deleting the client needs its full type, which the header only declares.
Link::~Link() = default;

// Starting the action can throw before there is a token, which `finished` would not catch; hence
// the try here and in publish.
std::expected<void, std::string> Link::subscribe(const std::string& filter, Clock::time_point deadline) {
  try {
    return finished(client_->subscribe(filter, 1), deadline, "subscribe " + filter);
  } catch (const ::mqtt::exception& e) {
    return std::unexpected("subscribe " + filter + ": " + e.what());
  }
}

std::expected<void, std::string> Link::publish(const std::string& topic, const std::string& payload,
                                               Clock::time_point deadline) {
  try {
    // QoS 1, not retained: success means the broker took the message, not that a subscriber has
    // seen it.
    return finished(client_->publish(topic, payload.data(), payload.size(), 1, false), deadline, "publish " + topic);
  } catch (const ::mqtt::exception& e) {
    return std::unexpected("publish " + topic + ": " + e.what());
  }
}

// Messages go before the loss, so a reply that arrived just ahead of a disconnect is still
// delivered. A queued message is returned even when `deadline` has passed.
Next Link::next(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  arrived_.wait_until(lock, deadline, [&] { return !inbox_.empty() || lost_; });
  if (!inbox_.empty()) {
    Message m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }
  if (lost_) return Lost{*lost_};
  return TimedOut{};
}

void Link::disconnect() {
  try {
    // No grace period for work in flight, and at most half a second for the goodbye.
    client_->disconnect(0)->wait_for(std::chrono::milliseconds(500));
  } catch (const ::mqtt::exception&) {
    // Going away regardless: the broker sees the socket close.
  }
}

}  // namespace whorlnode::ctl
