// The console over HTTPS, with a certificate made the way an operator makes one.

#include <gtest/gtest.h>

#include "console_fixture.hpp"
#include "support/secure_site.hpp"

namespace whorlnode::console::testing {
namespace {

TEST(ConsoleTls, ServesHttpsAndTakesItsOwnHttpsOrigin) {
  TempDir certs;
  const auto ca = whorlnode::testing::make_test_ca(certs.path().string(), "console");
  ConsoleOnLoopback console(std::pair{ca.cert_file, ca.key_file});
  ASSERT_TRUE(console.server->tls());
  ASSERT_TRUE(console.origin().starts_with("https://127.0.0.1:")) << console.origin();

  // Plain HTTP to the TLS port gets no answer.
  auto plain = http({.url = "http" + console.url("/api/me").substr(5)});
  EXPECT_EQ(plain.status, 0);

  const auto olga = login(console, "olga", ca.ca_file);
  ASSERT_FALSE(olga.empty());
  auto me = http({.url = console.url("/api/me"), .cookie = olga, .ca_file = ca.ca_file});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'");

  auto from = [&](const std::string& origin) {
    return http({.method = "POST", .url = console.url("/api/doors/front/enroll"), .body = R"({"user":"dora"})",
                 .content_type = "application/json", .origin = origin, .cookie = olga, .ca_file = ca.ca_file})
        .status;
  };
  EXPECT_EQ(from("http" + console.origin().substr(5)), 403);
  EXPECT_EQ(from(console.origin()), 202);
}

}  // namespace
}  // namespace whorlnode::console::testing
