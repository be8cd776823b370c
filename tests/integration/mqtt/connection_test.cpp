// The broker connection itself: subscriptions, the last will, and the end of
// run when the connection fails.

#include "mqtt_fixture.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <regex>
#include <sstream>

namespace whorlnode::testing {
namespace {

// The local ports of this process's TCP sockets connected to 127.0.0.1:port,
// with their file descriptors.
std::vector<std::pair<std::uint16_t, int>> sockets_to(std::uint16_t port) {
  // The service runs inside the test process, so its socket can be found by trying descriptor
  // numbers; those from 1024 up are not looked at. The descriptors still belong to whoever opened
  // them, so callers must not close them.
  std::vector<std::pair<std::uint16_t, int>> out;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails for an unused number, for a descriptor that is no socket and for an
    // unconnected socket, so this one check skips them all.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port) continue;
    sockaddr_in local{};
    // getpeername has overwritten len with the size it returned, so it is set again for
    // getsockname.
    len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    out.emplace_back(ntohs(local.sin_port), fd);
  }
  return out;
}

// The broker's view of where the service connected from.
std::optional<std::uint16_t> service_port_from_log(const std::string& log) {
  std::smatch m;
  static const std::regex re(R"(New client connected from 127\.0\.0\.1:(\d+) as whorlnode-under-test)");
  // The client id in the pattern keeps other clients' connections out. The search stops at the
  // first match, the earliest connection in the log.
  if (!std::regex_search(log, m, re)) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Several sockets of this process may lead to the broker, all with the same peer port. Their local
// ports differ, and the broker's log tells which one belongs to the service.
std::optional<int> service_socket(const MosquittoBroker& broker) {
  auto port = service_port_from_log(broker.log());
  if (!port) return std::nullopt;
  for (auto [local, fd] : sockets_to(broker.port())) {
    if (local == *port) return fd;
  }
  return std::nullopt;
}

TEST_F(MqttServiceTest, SubscribesInOrderAtQos1) {
  start_service();
  // mosquitto logs each subscription as "<client> <qos> <filter>".
  std::vector<std::string> subscribed;
  std::istringstream lines(broker.log());
  for (std::string line; std::getline(lines, line);) {
    // The prefix is 21 characters long with its space, which leaves the QoS and the filter, such
    // as "1 /whorlnode/ping".
    if (line.starts_with("whorlnode-under-test ")) subscribed.push_back(line.substr(21));
  }
  EXPECT_EQ(subscribed, (std::vector<std::string>{
                            "1 /whorlnode/v2/request/+", "1 /whorlnode/ping", "1 /whorlnode/enable",
                            "1 /whorlnode/disable", "1 /whorlnode/enroll", "1 /whorlnode/cancel_enroll",
                            "1 /whorlnode/delete/all", "1 /whorlnode/delete/one", "1 /whorlnode/add_data",
                            "1 /whorlnode/verify_user"}))
      << broker.log();
}

TEST_F(MqttServiceTest, ReadyOnceAfterTheBrokerAcknowledgedEverySubscription) {
  start_service();
  const auto calls = ready_calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> expected;
  for (auto filter : mqtt::kSubscriptions) expected.emplace_back(filter);
  EXPECT_EQ(calls[0], expected);
}

// The option is read from the service's live socket, so this checks what is in force. Nagle's
// algorithm would hold back small packets while earlier data is unacknowledged.
TEST_F(MqttServiceTest, ServiceSocketHasNagleOff) {
  start_service();
  auto fd = service_socket(broker);
  ASSERT_TRUE(fd) << broker.log();
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
}

TEST_F(MqttServiceTest, NoBrokerListeningEndsRunAtOnce) {
  start_service("#", free_tcp_port());
  ASSERT_TRUE(wait_run_ended(5s));
  auto result = *run_result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind_name(), "Connection");
  EXPECT_TRUE(result.error().message().starts_with("MQTT connection error: connect failed")) << result.error().message();
  ASSERT_TRUE(wait_log("paho eventloop error; ingress loop exiting"));
  EXPECT_EQ(logs.find("paho eventloop error; ingress loop exiting")[0].level, log::Level::error);
}

TEST_F(MqttServiceTest, BrokerGoingAwayEndsRunWithConnection) {
  start_service();
  broker.kill();
  ASSERT_TRUE(wait_run_ended(5s));
  auto result = *run_result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, mqtt::BrokerError::Kind::Connection);
  EXPECT_EQ(result.error().message(), "MQTT connection error: connection lost");
  // Comparing the whole list also proves that the line was logged exactly once.
  EXPECT_EQ(field_values("paho eventloop error; ingress loop exiting", "error"),
            (std::vector<std::string>{"connection lost"}));
}

TEST_F(MqttServiceTest, LostConnectionLeavesTheLastWill) {
  start_service("/whorlnode/disconnected");
  auto fd = service_socket(broker);
  ASSERT_TRUE(fd);
  // The connection breaks under the service without a DISCONNECT.
  ::shutdown(*fd, SHUT_RDWR);
  auto will = client->wait_for("/whorlnode/disconnected", 5s);
  ASSERT_TRUE(will);
  EXPECT_EQ(will->payload, "");
  EXPECT_EQ(will->qos, 1);
  EXPECT_FALSE(will->retained);
  ASSERT_TRUE(wait_run_ended(5s));
  EXPECT_FALSE(*run_result());
}

}  // namespace
}  // namespace whorlnode::testing
