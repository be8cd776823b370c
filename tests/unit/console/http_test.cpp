// The console's HTTP interface over a real socket: login, the checks every
// changing request passes, the answers the site's results become.

#include <gtest/gtest.h>

#include "console_fixture.hpp"

namespace whorlnode::console::testing {
namespace {

// The site was asked `call` since the last look (`seen` calls ago), or
// nothing when `call` is empty.
void expect_site_call(const RecordingSite& site, std::size_t& seen, const std::string& call,
                      const std::string& label) {
  // One snapshot serves both the count and the last entry, so the checks below speak of the same
  // moment; calls() hands back a copy of the record.
  const auto now = site.calls();
  if (call.empty()) {
    // A refused request must leave the record as long as it was. With three calls seen before,
    // three must still be there after a 403.
    EXPECT_EQ(now.size(), seen) << label;
  } else {
    // Exactly one new call is wanted, so a request that asked the site twice fails here even when
    // its last call is the right one.
    EXPECT_EQ(now.size(), seen + 1) << label;
    // EXPECT does not stop the function, so an unchanged record gets this far; without the guard,
    // back() would be undefined on an empty one and would otherwise compare an older request's
    // call.
    if (now.size() > seen) {
      EXPECT_EQ(now.back(), call) << label;
    }
  }
  // The mark moves even after a mismatch, so one wrong row does not make the rows after it fail as
  // well.
  seen = now.size();
}

// Follows one login from the cookie to its use: the token cut out of Set-Cookie is sent back to
// /api/me, and then the same kind of request is made with no token and with an invented one.
TEST(ConsoleHttp, LoginGivesTheSessionCookieAndHidesWhichNamesExist) {
  ConsoleOnLoopback console;
  auto try_login = [&](const std::string& user, const std::string& password) {
    return http({.method = "POST",
                 .url = console.url("/api/login"),
                 .body = json{{"user", user}, {"password", password}}.dump(),
                 .content_type = "application/json"});
  };
  auto ok = try_login("olga", "olga-pass");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces.
  EXPECT_EQ(ok.body_json(), (json{{"user", "olga"}, {"role", "operator"}}));
  const auto cookie = ok.header("set-cookie");
  // ASSERT, since the cut below counts on this prefix: "whorlnode_session=" is 18 characters long,
  // hence both 18s in the next line.
  ASSERT_TRUE(cookie.starts_with("whorlnode_session=")) << cookie;
  const auto token = cookie.substr(18, cookie.find(';') - 18);
  // 64 characters of lower-case hex stand for 32 bytes. Both checks are needed, as the length
  // alone would let other characters through.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The whole tail is compared, so a dropped, added or reordered attribute fails. HttpOnly keeps
  // the token from page scripts, Secure from plain HTTP, and SameSite=Strict from requests started
  // by other sites.
  EXPECT_EQ(cookie.substr(cookie.find(';')), "; Path=/; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(ok.header("cache-control"), "no-store");
  EXPECT_EQ(ok.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(ok.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(ok.header("referrer-policy"), "no-referrer");

  // A wrong password and an unknown user get the very same answer.
  auto wrong = try_login("olga", "olga-pas");
  // The password is olga's real one, so only the unknown name can cause the refusal.
  auto unknown = try_login("mallory", "olga-pass");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body_json(), (json{{"error", "wrong user name or password"}}));
  EXPECT_EQ(unknown.status, wrong.status);
  // The raw bodies are compared, not the parsed ones, so even a difference in spacing or key order
  // would count as telling the two cases apart.
  EXPECT_EQ(unknown.body, wrong.body);
  EXPECT_TRUE(wrong.header("set-cookie").empty());

  auto me = http({.url = console.url("/api/me"), .cookie = token});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body_json(), (json{{"user", "olga"}, {"role", "operator"}}));
  // Each path is tried twice. The forged token has the right length and alphabet, so a check of
  // its form alone would let it in; the 401 has to come from there being no such session.
  for (const auto& path : {"/api/me", "/api/doors", "/api/doors/front/people", "/api/trail"}) {
    auto none = http({.url = console.url(path)});
    EXPECT_EQ(none.status, 401) << path;
    EXPECT_TRUE(none.body_json().contains("error")) << path;
    auto forged = http({.url = console.url(path), .cookie = std::string(64, 'a')});
    EXPECT_EQ(forged.status, 401) << path;
  }
}

// Pins the limit from both sides: a limit under five failures breaks the loop's 401s, and a higher
// one lets the sixth attempt through with 200 instead of 429.
TEST(ConsoleHttp, RepeatedFailedLoginsAreSlowedDown) {
  ConsoleOnLoopback console;
  auto try_login = [&](const std::string& password) {
    return http({.method = "POST",
                 .url = console.url("/api/login"),
                 .body = json{{"user", "olga"}, {"password", password}}.dump(),
                 .content_type = "application/json"})
        .status;
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(try_login("guess"), 401);
  // Even the right password is not tried now.
  EXPECT_EQ(try_login("olga-pass"), 429);
}

// Each refused row breaks one rule and keeps the others, so its status names the check that
// stopped it: 415 for the content type, 403 for the origin or the role. Refused rows must also
// leave the site unasked.
TEST(ConsoleHttp, ChangesNeedJsonTheConsolesOwnOriginAndAnOperator) {
  ConsoleOnLoopback console;
  // Both sessions are opened before the table runs, so that the end can show one closed and the
  // other still open.
  const auto olga = login(console, "olga");
  const auto vic = login(console, "vic");
  const std::string own = console.origin();
  struct Case {
    std::string method, path;
    std::optional<std::string> content_type, origin, cookie;
    long status;
    std::string call;  // what the site was asked, "" for nothing
  };
  const std::vector<Case> cases = {
      {"DELETE", "/api/doors/front/people/al%20ice", "application/json", own, olga, 200, "delete olga front al ice"},
      {"DELETE", "/api/doors/front/people/bob", "application/json; charset=utf-8", std::nullopt, olga, 200,
       "delete olga front bob"},
      {"DELETE", "/api/doors/front/people/bob", std::nullopt, own, olga, 415, ""},
      {"DELETE", "/api/doors/front/people/bob", "text/plain", own, olga, 415, ""},
      {"DELETE", "/api/doors/front/people/bob", "application/json", "http://evil.example", olga, 403, ""},
      {"DELETE", "/api/doors/front/people/bob", "application/json", "https" + own.substr(4), olga, 403, ""},
      {"DELETE", "/api/doors/front/people/bob", "application/json", own, vic, 403, ""},
      {"POST", "/api/doors/front/enroll", "application/json", own, vic, 403, ""},
      {"GET", "/api/doors/front/people", std::nullopt, std::nullopt, vic, 200, "people front"},
      {"POST", "/api/logout", "text/plain", own, vic, 415, ""},
      {"POST", "/api/logout", "application/json", own, vic, 204, ""},
  };
  // Starts at 0 although two logins came before, because logging in asks the site nothing.
  std::size_t calls = 0;
  for (const auto& c : cases) {
    // Every row but the GET carries a valid body naming a user, so the viewer's refused enroll
    // cannot be put down to bad input.
    auto answer = http({.method = c.method,
                        .url = console.url(c.path),
                        .body = c.method == "GET" ? std::nullopt : std::optional<std::string>("{\"user\":\"x\"}"),
                        .content_type = c.content_type,
                        .origin = c.origin,
                        .cookie = c.cookie});
    const auto label = c.method + " " + c.path + " type=" + c.content_type.value_or("-") + " origin=" +
                       c.origin.value_or("-") + (c.cookie == vic ? " viewer" : " operator");
    EXPECT_EQ(answer.status, c.status) << label << ": " << answer.body;
    // Errors must explain themselves in JSON; the 204 of the logout has no body to look at.
    if (answer.status >= 400) {
      EXPECT_TRUE(answer.body_json().contains("error")) << label;
    }
    expect_site_call(console.site, calls, c.call, label);
  }
  // The viewer's logout ended the session.
  EXPECT_EQ(http({.url = console.url("/api/me"), .cookie = vic}).status, 401);
  // Logging out ends one session, not all of them: olga's token still works after vic's is gone.
  EXPECT_EQ(http({.url = console.url("/api/me"), .cookie = olga}).status, 200);
}

// Separates two kinds of failure. Bad input gets its 4xx with no call on record, while the silent
// door's 504 comes with "people gone" recorded, because only asking the site could reveal it.
TEST(ConsoleHttp, AnswersCarryTheSitesResultsAndRefuseBadInputFirst) {
  ConsoleOnLoopback console;
  const auto olga = login(console, "olga");
  struct Case {
    std::string method, path, body;
    long status;
    std::string answer;  // the JSON body
    std::string call;    // what the site was asked, "" for nothing
  };
  // The limits are tried just outside the range, 0 and 501, and a row without a limit shows the
  // default of 50. An empty "user=" counts as no filter and is recorded as "-". "al+ice" and
  // "front%20hall" arrive decoded, but a door that decodes to "a/b" or "#" is a 404. /api/doors
  // expects no recorded call although it succeeds.
  const std::vector<Case> cases = {
      {"POST", "/api/doors/front/delete-all", R"({"confirm":"Front"})", 400, "", ""},
      {"POST", "/api/doors/front/delete-all", R"({})", 400, "", ""},
      {"POST", "/api/doors/front/delete-all", "not json", 400, "", ""},
      {"POST", "/api/doors/front/delete-all", R"({"confirm":"front"})", 200, R"({"door":"front","deleted":2})",
       "delete-all olga front"},
      {"POST", "/api/doors/front/enroll", R"({"user":"dora"})", 202, R"({"enrollment":"e-1"})", "enroll olga front dora"},
      {"POST", "/api/doors/front/enroll", R"({"user":""})", 400, "", ""},
      {"GET", "/api/doors/gone/people", "", 504, R"({"error":"gone does not answer"})", "people gone"},
      {"GET", "/api/doors/front%20hall/people", "", 200,
       R"({"door":"front hall","people":[{"user":"al ice","slot":3}]})", "people front hall"},
      {"GET", "/api/doors/a%2Fb/people", "", 404, "", ""},
      {"GET", "/api/doors/%23/people", "", 404, "", ""},
      {"GET", "/api/doors", "", 200,
       R"({"doors":[{"door":"front","up":true,"last_seen":null,"status":null}]})", ""},
      {"GET", "/api/trail?user=al+ice&door=front&event=identified&from=2026-12-16&until=2026-12-16T10:00:00.000Z"
              "&after=c1&limit=7",
       "", 200, R"({"rows":[],"next":null})",
       "trail user=al ice door=front event=identified from=2026-12-16 until=2026-12-16T10:00:00.000Z after=c1 limit=7"},
      {"GET", "/api/trail?user=", "", 200, R"({"rows":[],"next":null})",
       "trail user=- door=- event=- from=- until=- after=- limit=50"},
      {"GET", "/api/trail?limit=0", "", 400, "", ""},
      {"GET", "/api/trail?limit=501", "", 400, "", ""},
      {"GET", "/api/trail?limit=5x", "", 400, "", ""},
      {"GET", "/api/trail?from=yesterday", "", 400, "", ""},
      {"GET", "/api/trail?until=2026-13-01", "", 400, "", ""},
      {"GET", "/api/trail?user=%zz", "", 400, "", ""},
      {"GET", "/api/trail/chart?day=2026-12-16&door=front", "", 200,
       R"({"day":"2026-12-16","door":"front","identified":[],"refused":[]})", "chart 2026-12-16 door=front"},
      {"GET", "/api/trail/chart?day=16.12.2026", "", 400, "", ""},
      {"GET", "/api/trail/chart", "", 400, "", ""},
      {"GET", "/api/nothing", "", 404, "", ""},
      {"POST", "/api/doors", "{}", 405, "", ""},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    auto answer = http({.method = c.method,
                        .url = console.url(c.path),
                        .body = c.body.empty() ? std::nullopt : std::optional<std::string>(c.body),
                        .content_type = "application/json",
                        .cookie = olga});
    const auto label = c.method + " " + c.path + " " + c.body;
    EXPECT_EQ(answer.status, c.status) << label << ": " << answer.body;
    // An empty answer means the body is not compared, which leaves the wording of most errors free
    // to change.
    if (!c.answer.empty()) {
      // Comparing parsed values makes key order and spacing irrelevant.
      EXPECT_EQ(answer.body_json(), json::parse(c.answer)) << label;
    }
    if (c.status >= 400) {
      // On this temporary, non-const object a missing "error" key reads as null, so the check
      // fails with its label instead of throwing.
      EXPECT_TRUE(answer.body_json()["error"].is_string()) << label << ": " << answer.body;
    }
    expect_site_call(console.site, calls, c.call, label);
  }

  // Kept out of the table because the body is CSV and cannot be parsed as JSON there.
  auto csv = http({.url = console.url("/api/trail.csv?door=front"), .cookie = olga});
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"trail.csv\"");
  // The whole text is compared: CRLF line ends, and four empty fields after slot 3 for reason,
  // error, via and by, so each row keeps the header's nine columns.
  EXPECT_EQ(csv.body,
            "at,door,event,user,slot,reason,error,via,by\r\n2026-12-16T10:00:00.000Z,front,identified,al ice,3,,,,\r\n");
  EXPECT_EQ(console.site.calls().back(), "csv user=- door=front event=- from=- until=-");
  EXPECT_EQ(csv.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(csv.header("cache-control"), "no-store");
  // A failure before the first row is an answer like any other.
  auto failed = http({.url = console.url("/api/trail.csv?door=gone"), .cookie = olga});
  // The status goes out ahead of the body, so a real 503 is possible only while no row has been
  // sent.
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body_json(), (json{{"error", "the trail's CouchDB does not answer"}}));
  // The streamed answer left nothing behind that spoils the next one.
  EXPECT_EQ(http({.url = console.url("/api/trail.csv"), .cookie = olga}).status, 200);
}

// The body is 102,411 bytes of valid JSON, sent by an operator with the right content type, so its
// size is the only ground for refusal.
TEST(ConsoleHttp, ALargeBodyIsRefused) {
  ConsoleOnLoopback console;
  const auto olga = login(console, "olga");
  auto answer = http({.method = "POST",
                      .url = console.url("/api/doors/front/enroll"),
                      .body = "{\"user\":\"" + std::string(100 * 1024, 'a') + "\"}",
                      .content_type = "application/json",
                      .cookie = olga});
  EXPECT_EQ(answer.status, 413);
  // The record is empty from the start of the test, so the oversized enroll never got as far as
  // the site.
  EXPECT_TRUE(console.site.calls().empty());
}

// No request here carries a cookie: the page has to load before anyone can log in.
TEST(ConsoleHttp, PageFilesAreServedOnlyFromTheWebFolder) {
  ConsoleOnLoopback console;
  auto index = http({.url = console.url("/")});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(index.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(index.body, "<!doctype html><title>console</title>");
  EXPECT_EQ(http({.url = console.url("/app.js")}).header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(http({.url = console.url("/vendor/uplot.css")}).header("content-type"), "text/css; charset=utf-8");

  // The parent folder is tried plainly, with encoded dots and with encoded slashes;
  // "/vendor/..%2f..%2fsecret.json" decodes to a path two levels up. "/vendor" is a folder, as the
  // stylesheet above shows, and must not be listed. "%00" decodes to a zero byte, which would end
  // a C string early.
  for (const auto& path : {"/../secret.json", "/%2e%2e/secret.json", "/vendor/..%2f..%2fsecret.json",
                           "/link.json", "/notes.txt", "/missing.js", "/vendor", "/%00.js"}) {
    auto answer = http({.url = console.url(path)});
    EXPECT_EQ(answer.status, 404) << path << ": " << answer.body;
    // Catches a leaked file and also an error text that repeats the requested path, since that
    // contains the word too.
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(answer.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'") << path;
  }
}

}  // namespace
}  // namespace whorlnode::console::testing
