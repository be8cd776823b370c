// The console's trail pages on a trail of 100,000 events in PouchDB Server:
// how long one page takes for each filter the page offers, and a page deep
// into the trail reached by cursors (the cost of a cursor page must not grow
// with its depth, as an offset's would). Target: under 200 ms per page.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/couch.hpp"
#include "console/trail_reader.hpp"
#include "support/pouchdb_server.hpp"

namespace {

using namespace whorlnode;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kDocs = 100000;
// kDocs has to be a multiple of this, since the fill loop writes whole batches without checking
// the end: 100,000 / 5,000 makes 20 requests.
constexpr int kBatch = 5000;
// Odd, so that the median is one measured run: of 15 sorted values it is the one at index 7.
constexpr int kRuns = 15;
constexpr std::size_t kLimit = 50;

// Picked by i % 10, so each slot is a tenth of the trail: "refused" gets 10,000 events,
// "identified" with its four slots 40,000.
const char* const kEvents[] = {"identified", "identified", "identified", "verified", "unidentified",
                               "refused",    "enrolled",   "deleted",    "verify-failed", "identified"};

// i % 10 / 9 is 1 only when i ends in 9, so event 9 takes event 8's time: 8 * 4321 = 34,568 ms,
// which gives 2026-12-10T00:00:34.568Z. The zero-padded fields make the order of the strings the
// order of time.
std::string at_of(int i) {
  // Five days from 2026-12-10, a few seconds apart, every tenth event at the
  // same instant as the one before (a burst stamped alike).
  const long long ms = static_cast<long long>(i - i % 10 / 9) * 4321;
  const long long s = ms / 1000;
  // The month is fixed, so the trail has to end within December: the last event, at 432,091 s,
  // falls on day 10 + 5 = 15.
  const int day = 10 + static_cast<int>(s / 86400);
  const int rest = static_cast<int>(s % 86400);
  return fmt::format("2026-12-{:02}T{:02}:{:02}:{:02}.{:03}Z", day, rest / 3600, rest / 60 % 60, rest % 60, ms % 1000);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Figures {
  double median = 0, worst = 0;
};

Figures time_it(const std::function<void()>& run) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto t = Clock::now();
    run();
    ms.push_back(ms_since(t));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// An empty optional leaves its condition out. All five parameters have one type, so a swapped pair
// still compiles; the order is user, door, event, from, until.
console::TrailFilter filter(std::optional<std::string> user, std::optional<std::string> door,
                            std::optional<std::string> event, std::optional<std::string> from,
                            std::optional<std::string> until) {
  console::TrailFilter f;
  f.user = std::move(user);
  f.door = std::move(door);
  f.event = std::move(event);
  f.from = std::move(from);
  f.until = std::move(until);
  return f;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("console trail pages: %d trail documents in PouchDB Server, pages of %zu, %d runs each\n", kDocs, kLimit,
              kRuns);
  testing::PouchDbServer server;
  const std::string db = "access_trail";
  server.create_db(db);
  // The equality field comes before "at", so that the events of one door or one user lie together
  // in time order. None of the three indexes begins with the event name.
  for (const auto& [name, fields] : std::vector<std::pair<std::string, std::string>>{
           {"access-reader-at", R"(["reader","at"])"}, {"access-user-at", R"(["user_id","at"])"}, {"access-at", R"(["at"])"}}) {
    server.raw("POST", "/" + db + "/_index",
               fmt::format(R"({{"index":{{"fields":{}}},"ddoc":"{}","name":"{}","type":"json"}})", fields, name, name));
  }
  console::Couch couch(server.url(), std::nullopt, std::nullopt, std::chrono::minutes(10));
  console::TrailReader reader(couch, db);
  reader.prepare();

  auto t = Clock::now();
  for (int start = 0; start < kDocs; start += kBatch) {
    json docs = json::array();
    for (int i = start; i < start + kBatch; ++i) {
      const std::string door = fmt::format("door-{}", i % 20 + 1);
      const std::string at = at_of(i);
      json doc{{"_id", fmt::format("access:{}:{}:bench-{:08}", door, at, i)},
               {"type", "access"}, {"reader", door}, {"at", at}, {"event", kEvents[i % 10]}, {"via", "v2"}};
      // Unidentified events carry no user_id. The others spread over the users: i * 7 % 500 is 42
      // for i = 6, 506, 1006 and so on, which gives user-42 200 events.
      if (kEvents[i % 10] != std::string("unidentified")) doc["user_id"] = fmt::format("user-{}", (i * 7) % 500);
      docs.push_back(std::move(doc));
    }
    auto answer = server.raw("POST", "/" + db + "/_bulk_docs", json{{"docs", std::move(docs)}}.dump());
    if (answer.status != 201) {
      std::printf("  _bulk_docs refused: %ld %s\n", answer.status, answer.body.substr(0, 200).c_str());
      return 1;
    }
  }
  std::printf("  filled in %.1f s\n", ms_since(t) / 1000);

  // The first query through each index builds it; that is the service's
  // cost at its start, not a page's.
  t = Clock::now();
  // A single row is asked for each time, and the user and door differ from those timed below.
  for (const auto& f : {filter({}, {}, {}, {}, {}), filter("user-1", {}, {}, {}, {}), filter({}, "door-1", {}, {}, {}),
                        filter({}, {}, "refused", {}, {})}) {
    if (auto page = reader.page(f, std::nullopt, 1); !page) {
      std::printf("  warming failed: %s\n", page.error().message.c_str());
      return 1;
    }
  }
  std::printf("  indexes built in %.1f s\n", ms_since(t) / 1000);

  struct Case {
    const char* name;
    console::TrailFilter f;
  };
  // Door-7 has 5,000 of the events and one day about 20,000 (86,400,000 ms / 4321 ms). The cursor
  // loop further down picks entries by index, so a new case belongs at the end.
  const std::vector<Case> cases = {
      {"no filter", filter({}, {}, {}, {}, {})},
      {"one user", filter("user-42", {}, {}, {}, {})},
      {"one door", filter({}, "door-7", {}, {}, {})},
      {"one event", filter({}, {}, "refused", {}, {})},
      {"one day", filter({}, {}, {}, "2026-12-12T00:00:00.000Z", "2026-12-13T00:00:00.000Z")},
      {"door and day", filter({}, "door-7", {}, "2026-12-12T00:00:00.000Z", "2026-12-13T00:00:00.000Z")},
  };
  bool over = false;
  for (const auto& c : cases) {
    std::size_t rows = 0;
    const auto f = time_it([&] {
      auto page = reader.page(c.f, std::nullopt, kLimit);
      rows = page ? (*page)["rows"].size() : 0;
    });
    // Only the median is held against the target; the worst run is just printed.
    over = over || f.median > 200;
    std::printf("  %-14s first page (%zu rows): median %.1f ms, worst %.1f ms\n", c.name, rows, f.median, f.worst);
  }
  for (const auto& c : {cases[0], cases[2]}) {
    std::optional<std::string> after;
    // A page can only be reached through the cursor of the one before it, so 49 untimed fetches
    // lead to page 50, rows 2,451 to 2,500. Both cases chosen here have more events than that.
    for (int page = 1; page < 50; ++page) {
      auto got = reader.page(c.f, after, kLimit);
      if (!got || (*got)["next"].is_null()) {
        std::printf("  the trail ended before page 50\n");
        return 1;
      }
      after = (*got)["next"].get<std::string>();
    }
    const auto f = time_it([&] { (void)reader.page(c.f, after, kLimit); });
    over = over || f.median > 200;
    std::printf("  %-14s page 50 by cursor: median %.1f ms, worst %.1f ms\n", c.name, f.median, f.worst);
  }
  std::printf("  %s\n", over ? "SOME MEDIAN OVER THE 200 MS TARGET" : "every median under the 200 ms target");
  return 0;
}
