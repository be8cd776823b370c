// The console's reading of CouchDB against a real PouchDB Server: trail pages
// that follow each other exactly (also through many rows of one instant),
// the CSV file, the day's chart and who is enrolled on a door.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/couch.hpp"
#include "console/enrollments.hpp"
#include "console/trail_reader.hpp"
#include "support/pouchdb_server.hpp"

namespace whorlnode::console {
namespace {

using nlohmann::json;
using whorlnode::testing::PouchDbServer;

// A trail database as the service leaves it: its three indexes made.
std::string trail_db(PouchDbServer& server) {
  const std::string db = server.fresh_db("trail");
  server.create_db(db);
  for (const auto* fields : {R"(["reader","at"])", R"(["user_id","at"])", R"(["at"])"}) {
    const std::string name = std::string(fields) == R"(["reader","at"])"   ? "access-reader-at"
                             : std::string(fields) == R"(["user_id","at"])" ? "access-user-at"
                                                                              : "access-at";
    auto answer = server.raw("POST", "/" + db + "/_index",
                             fmt::format(R"({{"index":{{"fields":{}}},"ddoc":"{}","name":"{}","type":"json"}})", fields,
                                         name, name));
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  return db;
}

json access(const std::string& id, const std::string& at, const std::string& door, const std::string& event,
            const std::optional<std::string>& user = std::nullopt) {
  json doc{{"_id", id}, {"type", "access"}, {"at", at}, {"reader", door}, {"event", event}, {"via", "v2"}};
  if (user) doc["user_id"] = *user;
  return doc;
}

// A filter from its members by name: {{"user","bob"},{"from","..."}}.
TrailFilter with(const std::vector<std::pair<std::string, std::string>>& members) {
  TrailFilter f;
  for (const auto& [key, value] : members) {
    if (key == "user") f.user = value;
    else if (key == "door") f.door = value;
    else if (key == "event") f.event = value;
    else if (key == "from") f.from = value;
    else if (key == "until") f.until = value;
  }
  return f;
}

bool selected(const json& doc, const TrailFilter& f) {
  if (f.user && doc.value("user_id", std::string()) != *f.user) return false;
  if (f.door && doc["reader"] != *f.door) return false;
  if (f.event && doc["event"] != *f.event) return false;
  if (f.from && doc["at"].get<std::string>() < *f.from) return false;
  if (f.until && doc["at"].get<std::string>() >= *f.until) return false;
  return true;
}

// Newest first; within one instant the ids go down.
std::vector<std::string> expected_ids(const std::vector<json>& docs, const TrailFilter& f) {
  std::vector<json> chosen;
  for (const auto& d : docs)
    if (selected(d, f)) chosen.push_back(d);
  std::sort(chosen.begin(), chosen.end(), [](const json& a, const json& b) {
    if (a["at"] != b["at"]) return a["at"].get<std::string>() > b["at"].get<std::string>();
    return a["_id"].get<std::string>() > b["_id"].get<std::string>();
  });
  std::vector<std::string> ids;
  for (const auto& d : chosen) ids.push_back(d["_id"]);
  return ids;
}

class ConsoleTrail : public ::testing::Test {
 protected:
  PouchDbServer& server = PouchDbServer::shared();
  std::string db = trail_db(server);
  Couch couch{server.url(), std::nullopt, std::nullopt};
  TrailReader reader{couch, db};
};

TEST_F(ConsoleTrail, PagesFollowEachOtherExactlyThroughTiesAndFilters) {
  // The same pages whether the console could add its index by event or not.
  TrailReader with_event_index{couch, db};
  with_event_index.prepare();
  std::vector<json> docs;
  // Many rows of one instant (a burst the writer stamped alike) between
  // ordinary ones, over several doors, users and events.
  const std::string burst = "2026-12-15T10:00:00.000Z";
  const std::vector<std::string> doors{"door-1", "door-2", "hall"};
  const std::vector<std::string> events{"identified", "unidentified", "refused", "enrolled"};
  for (int i = 0; i < 45; ++i)
    docs.push_back(access(fmt::format("access:{}:{}:r-{:08}", doors[i % 3], burst, i), burst, doors[i % 3],
                          events[i % 4], fmt::format("user-{}", i % 5)));
  for (int i = 0; i < 40; ++i) {
    const std::string at = fmt::format("2026-12-15T{:02}:{:02}:00.000Z", 8 + i % 5, i);
    docs.push_back(access(fmt::format("access:{}:{}:r-{:08}", doors[i % 3], at, 100 + i), at, doors[i % 3],
                          events[i % 4], i % 7 == 0 ? std::nullopt : std::optional(fmt::format("user-{}", i % 5))));
  }
  server.put_docs(db, docs);

  struct Case {
    const char* what;
    TrailFilter filter;
  };
  const std::vector<Case> cases = {
      {"everything", with({})},
      {"one user", with({{"user", "user-2"}})},
      {"one door", with({{"door", "door-2"}})},
      {"one event", with({{"event", "refused"}})},
      {"from the burst on", with({{"from", burst}})},
      {"before the burst", with({{"until", burst}})},
      {"a window around the burst", with({{"from", "2026-12-15T09:30:00.000Z"}, {"until", "2026-12-15T12:00:00.000Z"}})},
      {"user and door", with({{"user", "user-1"}, {"door", "door-1"}})},
      {"door and event", with({{"door", "hall"}, {"event", "identified"}})},
      {"a user nobody is", with({{"user", "nobody"}})},
  };
  for (const auto& c : cases) {
    const auto expected = expected_ids(docs, c.filter);
    for (const auto& [limit, indexed] : std::vector<std::pair<std::size_t, bool>>{
             {1, true}, {7, true}, {50, true}, {500, true}, {7, false}, {500, false}}) {
      SCOPED_TRACE(fmt::format("{}, pages of {}{}", c.what, limit, indexed ? "" : ", no index by event"));
      const TrailReader& reader = indexed ? with_event_index : this->reader;
      std::vector<std::string> got;
      std::optional<std::string> after;
      for (int pages = 0; pages < 200; ++pages) {
        auto page = reader.page(c.filter, after, limit);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_LE((*page)["rows"].size(), limit);
        for (const auto& row : (*page)["rows"]) got.push_back(row["id"]);
        if ((*page)["next"].is_null()) break;
        EXPECT_EQ((*page)["rows"].size(), limit);
        after = (*page)["next"].get<std::string>();
      }
      EXPECT_EQ(got, expected);
    }
  }
}

TEST_F(ConsoleTrail, RowsCarryTheApiMembersAndABadCursorIsRefused) {
  json doc = access("access:hall:2026-12-15T10:00:00.000Z:r-1", "2026-12-15T10:00:00.000Z", "hall", "refused", "bob");
  doc["position"] = 4;
  doc["reason"] = "user-disabled";
  doc["error"] = "resolve-error";
  server.put_docs(db, {doc});
  auto page = reader.page(with({}), std::nullopt, 10);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ((*page)["rows"], json::parse(R"([{"id":"access:hall:2026-12-15T10:00:00.000Z:r-1",
      "at":"2026-12-15T10:00:00.000Z","door":"hall","event":"refused","user":"bob","slot":4,
      "reason":"user-disabled","error":"resolve-error","via":"v2","by":null}])"));
  EXPECT_TRUE((*page)["next"].is_null());

  for (const std::string& bad : std::vector<std::string>{"x", "not*base64", encode_cursor({"a", "b"}).substr(3)}) {
    auto refused = reader.page(with({}), bad, 10);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().status, 400);
  }
  for (std::size_t limit : {0, 501}) {
    auto refused = reader.page(with({}), std::nullopt, limit);
    ASSERT_FALSE(refused) << limit;
    EXPECT_EQ(refused.error().status, 400);
  }
  auto back = decode_cursor(encode_cursor({"2026-12-15T10:00:00.000Z", "access:a/b?c=d:x"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (TrailCursor{"2026-12-15T10:00:00.000Z", "access:a/b?c=d:x"}));
}

TEST(ConsoleCsv, CellsAreQuotedAndFormulasDisarmed) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"alice", "alice"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@cmd", "'@cmd"},
      {"=1,2", "\"'=1,2\""},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.in), c.out) << c.in;
}

TEST_F(ConsoleTrail, CsvHoldsEveryRowOfTheFilterAcrossPages) {
  std::vector<json> docs;
  // More than one of the CSV's pages of 1000, all of one instant but one.
  const std::string at = "2026-12-15T10:00:00.000Z";
  for (int i = 0; i < 1003; ++i)
    docs.push_back(access(fmt::format("access:door-1:{}:r-{:08}", at, i), at, "door-1", "identified", "alice"));
  json odd = access("access:door-1:2026-12-15T11:00:00.000Z:r-x", "2026-12-15T11:00:00.000Z", "door-1",
                    "enroll-failed", "=HYPERLINK(\"x\")");
  odd["error"] = "device-error, \"timeout\"";
  odd["by"] = "@ops";
  docs.push_back(odd);
  docs.push_back(access("access:hall:2026-12-15T11:00:00.000Z:r-y", "2026-12-15T11:00:00.000Z", "hall", "identified",
                        "alice"));
  server.put_docs(db, docs);

  std::string file;
  auto done = reader.csv(with({{"door", "door-1"}}), [&file](std::string_view piece) {
    file += piece;
    return true;
  });
  ASSERT_TRUE(done) << done.error().message;
  std::vector<std::string> lines;
  for (std::size_t at_line = 0; at_line < file.size();) {
    const auto end = file.find("\r\n", at_line);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(file.substr(at_line, end - at_line));
    at_line = end + 2;
  }
  ASSERT_EQ(lines.size(), 1 + 1004u);
  EXPECT_EQ(lines[0], "at,door,event,user,slot,reason,error,via,by");
  EXPECT_EQ(lines[1],
            "2026-12-15T11:00:00.000Z,door-1,enroll-failed,\"'=HYPERLINK(\"\"x\"\")\",,,"
            "\"device-error, \"\"timeout\"\"\",v2,'@ops");
  EXPECT_EQ(lines[2], "2026-12-15T10:00:00.000Z,door-1,identified,alice,,,,v2,");
  std::sort(lines.begin() + 2, lines.end());
  EXPECT_EQ(std::unique(lines.begin() + 2, lines.end()), lines.end() - 1002);  // all alike but their order

  // A browser that has gone stops the file.
  int pieces = 0;
  ASSERT_TRUE(reader.csv(with({}), [&pieces](std::string_view) { return ++pieces < 2; }));
  EXPECT_EQ(pieces, 2);
}

TEST_F(ConsoleTrail, ChartCountsTheDaysOutcomesPerHour) {
  std::vector<json> docs;
  int n = 0;
  auto add = [&](const std::string& at, const std::string& door, const std::string& event) {
    docs.push_back(access(fmt::format("access:{}:{}:r-{:08}", door, at, n++), at, door, event, "u"));
  };
  add("2026-12-15T00:00:00.000Z", "door-1", "identified");
  add("2026-12-15T00:59:59.999Z", "door-1", "verified");
  add("2026-12-15T07:10:00.000Z", "door-1", "refused");
  add("2026-12-15T07:20:00.000Z", "door-1", "unidentified");
  add("2026-12-15T07:30:00.000Z", "door-1", "verify-failed");
  add("2026-12-15T07:40:00.000Z", "door-1", "enrolled");  // neither
  add("2026-12-15T23:59:59.999Z", "hall", "identified");
  add("2026-12-14T23:59:59.999Z", "door-1", "identified");  // the day before
  add("2026-12-16T00:00:00.000Z", "door-1", "identified");  // the day after
  server.put_docs(db, docs);

  auto chart = reader.chart("2026-12-15", std::nullopt);
  ASSERT_TRUE(chart) << chart.error().message;
  std::vector<int> identified(24, 0), refused(24, 0);
  identified[0] = 2;
  identified[23] = 1;
  refused[7] = 3;
  EXPECT_EQ((*chart)["identified"].get<std::vector<int>>(), identified);
  EXPECT_EQ((*chart)["refused"].get<std::vector<int>>(), refused);
  EXPECT_EQ((*chart)["day"], "2026-12-15");

  auto door = reader.chart("2026-12-15", "hall");
  ASSERT_TRUE(door);
  EXPECT_EQ((*door)["identified"][23], 1);
  EXPECT_EQ((*door)["identified"][0], 0);
  EXPECT_EQ((*door)["door"], "hall");

  for (const std::string bad : {"2026-13-01", "15.12.2026", "2026-12-1", ""}) {
    auto refused_day = reader.chart(bad, std::nullopt);
    ASSERT_FALSE(refused_day) << bad;
    EXPECT_EQ(refused_day.error().status, 400);
  }
}

TEST(ConsolePeople, EnrollmentsAreReadAsTheServiceReadsThem) {
  auto& server = PouchDbServer::shared();
  const std::string db = server.fresh_db("enrollments");
  server.create_db(db);
  server.put_docs(db, {
                          json{{"_id", "zoe"}, {"rut", "zoe"}, {"n", 3}, {"type", "enrollment"}, {"template_b64", "AAAA"}},
                          json{{"_id", "adam"}, {"rut", "adam"}, {"n", 0}},                  // untyped, current shape
                          json{{"_id", "mia"}, {"position", 12}, {"template_b64", "AAAA"}},  // the older shape
                          json{{"_id", "gone"}, {"rut", "gone"}, {"type", "revoked"}},       // deleted here
                          json{{"_id", "odd"}, {"n", 9}, {"type", "settings"}},              // something else
                          json{{"_id", "broken"}, {"n", "seven"}},
                      });
  Couch couch{server.url(), std::nullopt, std::nullopt};
  auto people = read_people(couch, db, "hall");
  ASSERT_TRUE(people) << people.error().message;
  EXPECT_EQ(*people, json::parse(R"({"door":"hall","people":[{"user":"adam","slot":0},{"user":"mia","slot":12},
                                     {"user":"zoe","slot":3}]})"));

  auto missing = read_people(couch, "no-such-db", "hall");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 502);
}

TEST(ConsoleCouch, ThePasswordNeverShowsInAnError) {
  // Nothing listens on port 1 of the loopback.
  Couch couch{"http://console:url-secret@127.0.0.1:1", std::string("file-secret"), std::nullopt,
              std::chrono::milliseconds(2000)};
  TrailReader reader{couch, "trail"};
  auto page = reader.page(with({}), std::nullopt, 10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message.find("secret"), std::string::npos) << page.error().message;
  EXPECT_NE(page.error().message.find("127.0.0.1:1"), std::string::npos) << page.error().message;
}

}  // namespace
}  // namespace whorlnode::console
