// The HTTP client against a scripted peer: request shape, statuses, unreadable
// bodies, time-outs, cancellation and credentials kept out of error texts.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "couchdb/http_client.hpp"
#include "support/http_peer.hpp"
#include "support/pouchdb_server.hpp"

namespace whorlnode::couchdb {
namespace {

using testing::HttpPeer;
using testing::PeerResponse;
using testing::run_in_loop;
using namespace std::chrono_literals;

std::shared_ptr<HttpClient> make_client(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  auto client = HttpClient::create(default_pool(), timeout);
  EXPECT_TRUE(client.has_value());
  return *client;
}

TEST(HttpClient, SendsMethodsBodiesAndCredentialsAsTheServerExpects) {
  HttpPeer peer;
  peer.enqueue(PeerResponse::json(201, R"({"ok":true})"));
  peer.enqueue(PeerResponse::json(412, R"({"error":"file_exists"})"));
  peer.enqueue(PeerResponse::json(200, R"({"ok":true})"));
  auto client = make_client();
  std::string base = "http://admin:s3cret@127.0.0.1:" + std::to_string(peer.port());

  auto put = run_in_loop(client->request(Method::Put, base + "/db/doc", std::string(R"({"a":1})")));
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(put->body, R"({"ok":true})");
  auto bare = run_in_loop(client->request(Method::Put, base + "/db"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->status, 412);
  EXPECT_FALSE(bare->success());
  auto del = run_in_loop(client->request(Method::Delete, base + "/db/doc?rev=1-a"));
  ASSERT_TRUE(del.has_value());

  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].line(), "PUT /db/doc");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[1].line(), "PUT /db");
  EXPECT_EQ(requests[1].header("content-type"), "");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].line(), "DELETE /db/doc?rev=1-a");
  for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), "Basic YWRtaW46czNjcmV0");  // admin:s3cret
}

// A body cut short keeps the status; only a body that stopped coming until the
// client's own time-out counts as timed out (a quiet long poll looks like that).
TEST(HttpClient, UnreadableBodyKeepsTheStatus) {
  struct Case {
    const char* name;
    PeerResponse answer;
    int status;
    bool timed_out;
  } cases[] = {
      {"closed", PeerResponse::truncated(500, R"({"error":"inter)"), 500, false},
      {"silent", PeerResponse::stalled(200, "{\"results\":[\n"), 200, true},
  };
  for (auto& c : cases) {
    HttpPeer peer;
    peer.enqueue(c.answer);
    auto client = make_client(300ms);
    auto r = run_in_loop(client->request(Method::Get, peer.url() + "/db/x"));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body_or_empty(), "") << c.name;
    ASSERT_FALSE(r->readable_body().has_value()) << c.name;
    EXPECT_NE(r->readable_body().error().text.find("cannot read response body"), std::string::npos) << c.name;
    EXPECT_EQ(r->body_error->timed_out, c.timed_out) << c.name;
  }
}

TEST(HttpClient, FailuresNeverCarryTheUrlCredentials) {
  HttpPeer peer;
  peer.enqueue(PeerResponse::hang_up());
  auto client = make_client();
  const auto closed_port = testing::free_tcp_port();
  struct Case {
    std::string name;
    std::string url;
  } cases[] = {
      {"refused", "http://admin:s3cret@127.0.0.1:" + std::to_string(closed_port) + "/db"},
      {"hang_up", "http://admin:s3cret@127.0.0.1:" + std::to_string(peer.port()) + "/db"},
  };
  for (const auto& c : cases) {
    auto r = run_in_loop(client->request(Method::Get, c.url));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text.find("s3cret"), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find("admin"), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("GET http://127.0.0.1:"), std::string::npos) << r.error().text;
    EXPECT_FALSE(r.error().timed_out) << c.name;
  }
}

TEST(HttpClient, TimeoutEndsAHeldRequest) {
  HttpPeer peer;
  peer.enqueue(PeerResponse::json(200, "{}").after(10min));
  auto client = make_client(100ms);
  auto r = run_in_loop(client->request(Method::Get, peer.url() + "/db/_changes"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("imed out"), std::string::npos) << r.error().text;
  EXPECT_TRUE(r.error().timed_out);
}

// A deadline raced against a request the peer holds for ten minutes: the race
// must end with the deadline without waiting for the transfer, and the client
// must stay usable.
TEST(HttpClient, CancelledAwaitResumesAtOnceAndTheClientCarriesOn) {
  using namespace asio::experimental::awaitable_operators;
  HttpPeer peer;
  peer.enqueue(PeerResponse::json(200, "{}").after(10min));
  peer.enqueue(PeerResponse::json(200, R"({"second":true})"));
  auto client = make_client();

  auto race = [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<int> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, 50ms);
    asio::error_code ec;
    auto held = c->request(Method::Get, std::move(url));
    auto timer = deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto winner = co_await (std::move(held) || std::move(timer));
    co_return static_cast<int>(winner.index());
  };
  EXPECT_EQ(run_in_loop(race(client, peer.url() + "/held")), 1);

  auto second = run_in_loop(client->request(Method::Get, peer.url() + "/second"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, R"({"second":true})");
  peer.stop();
}

}  // namespace
}  // namespace whorlnode::couchdb
