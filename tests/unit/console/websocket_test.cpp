// The page's WebSocket: who may open one, what it gets first, the site's
// pushes, and its end at logout.

#include <gtest/gtest.h>

#include "console_fixture.hpp"

namespace whorlnode::console::testing {
namespace {

// Opens real connections to a console on loopback and checks who is admitted, what arrives and in
// which order. Each test starts its own console, logs in for a session value and hands that value,
// with an origin, to a WsClient. The handshake status tells whether the page was admitted; after
// that, next() yields one message per call. Hello and doors come before any push, so a test has to
// take both off the queue before it can compare a live message.
TEST(ConsoleWebSocket, RefusedWithoutASessionOrFromAnotherOrigin) {
  ConsoleOnLoopback console;
  const auto olga = login(console, "olga");
  EXPECT_EQ(WsClient(console.server->port(), std::nullopt, console.origin()).status(), 403);
  EXPECT_EQ(WsClient(console.server->port(), std::string(64, 'f'), console.origin()).status(), 403);
  EXPECT_EQ(WsClient(console.server->port(), olga, std::nullopt).status(), 403);
  EXPECT_EQ(WsClient(console.server->port(), olga, "http://evil.example").status(), 403);
  EXPECT_EQ(WsClient(console.server->port(), olga, console.origin()).status(), 101);
}

TEST(ConsoleWebSocket, HelloThenDoorsThenPushesUntilLogout) {
  ConsoleOnLoopback console;
  const auto vic = login(console, "vic");
  WsClient first(console.server->port(), vic, console.origin());
  ASSERT_EQ(first.status(), 101);
  EXPECT_EQ(first.next(), (json{{"type", "hello"}, {"user", "vic"}, {"role", "viewer"}}));
  const json doors = {{"type", "doors"},
                      {"doors", json::array({json{{"door", "front"}, {"up", true}, {"last_seen", nullptr}, {"status", nullptr}}})}};
  EXPECT_EQ(first.next(), doors);

  const auto olga = login(console, "olga");
  WsClient second(console.server->port(), olga, console.origin());
  ASSERT_EQ(second.status(), 101);
  // value_or turns a lost socket into a null JSON value, so the comparison fails cleanly instead
  // of dereferencing an empty optional.
  EXPECT_EQ(second.next().value_or(json())["type"], "hello");
  EXPECT_EQ(second.next(), doors);

  // Every open page gets every push.
  const json live = {{"type", "live"}, {"door", "front"}, {"event", "identified"}, {"at", "2026-12-16T10:00:00.000Z"},
                     {"user", "al ice"}, {"slot", 3}, {"reason", nullptr}};
  console.site.push(live);
  EXPECT_EQ(first.next(), live);
  EXPECT_EQ(second.next(), live);

  // Logging out closes that session's sockets, and only those.
  auto out = http({.method = "POST", .url = console.url("/api/logout"), .body = "{}", .content_type = "application/json",
                   .origin = console.origin(), .cookie = vic});
  ASSERT_EQ(out.status, 204);
  EXPECT_TRUE(out.header("set-cookie").starts_with("whorlnode_session=;")) << out.header("set-cookie");
  // This page has already taken hello, doors and the live push, so an empty result here means the
  // socket ended and not that a message was skipped.
  EXPECT_EQ(first.next(), std::nullopt);
  console.site.push(live);
  EXPECT_EQ(second.next(), live);
}

}  // namespace
}  // namespace whorlnode::console::testing

namespace whorlnode::console::testing {
namespace {

TEST(ConsoleWebSocket, APageThatDoesNotReadIsDroppedAndTheOthersGoOn) {
  ConsoleOnLoopback console;
  const auto olga = login(console, "olga");
  WsClient stuck(console.server->port(), olga, console.origin());
  WsClient reading(console.server->port(), olga, console.origin());
  ASSERT_EQ(stuck.status(), 101);
  ASSERT_EQ(reading.status(), 101);
  // Both greetings are consumed first, so that the count taken from the stuck page below covers
  // pushes only.
  for (auto* page : {&stuck, &reading}) {
    ASSERT_EQ(page->next().value_or(json())["type"], "hello");
    ASSERT_EQ(page->next().value_or(json())["type"], "doors");
  }
  // More than the socket buffers hold, one at a time for the page that reads.
  constexpr int kMessages = 600;
  // 600 messages with 100 KiB of padding come to roughly 58 MiB for each page. Reading after each
  // push keeps the second page's backlog at about one message.
  for (int i = 0; i < kMessages; ++i) {
    console.site.push(json{{"type", "live"}, {"n", i}, {"padding", std::string(100 * 1024, 'x')}});
    auto got = reading.next();
    ASSERT_TRUE(got) << "the reading page lost its socket at " << i;
    ASSERT_EQ((*got)["n"], i);
  }
  // Draining starts only after the last push. It yields what was delivered before the drop and
  // then an empty optional; a count of 600 would mean the page had never been dropped.
  int received = 0;
  while (stuck.next()) ++received;
  EXPECT_LT(received, kMessages);
}

}  // namespace
}  // namespace whorlnode::console::testing
