// The console's site against the built service, its mosquitto, PouchDB
// Server and the reader simulator: an enrollment asked in the console, guided
// by the reader's own progress and finished by a person at the simulated
// sensor, then the door's people and a delete, each with the console's record
// in the trail beside the service's own.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "console/bus_site.hpp"
#include "support/finger_script.hpp"
#include "support/service_world.hpp"
#include "support/test_helpers.hpp"

namespace whorlnode::console {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::poll_until;

// Runs one person, alice, through a whole life at one door, and each stage feeds the next. The
// slot reported by the last enrollment push is what the people list and the delete are checked
// against, and the four trail records at the end come from those same two actions. The simulated
// finger is set to follow the display before the enrollment is asked for, because nothing else
// would answer the reader's prompts.
TEST(ConsoleSiteE2E, EnrollmentPeopleAndDeleteOnARealDoor) {
  testing::ServiceWorld world({.tag = "console-e2e"});
  const std::string trail_db = world.couch.fresh_db("trail");
  world.add_user("alice", {.name = "Alice", .enabled = true});
  auto vars = world.env();
  vars.set(app::env::kTrailDb, trail_db)
      .set(app::env::kReaderName, "cabinet-7")
      .set(app::env::kTrailSpool, (world.work_dir / "trail.spool").string());
  auto service = world.start_serving(vars);
  testing::follow_display(world.sim, "alice");

  SiteSettings settings;
  settings.mqtt_port = world.broker.port();
  // The door name must equal the service's reader name, and the trail database below is the one
  // the service was given, so both sides' records can be read from one place.
  settings.single_door = "cabinet-7";
  settings.couchdb_url = world.couch.url();
  settings.trail_db = trail_db;
  auto site = open_site(settings);
  ASSERT_TRUE(site) << site.error().message;
  std::mutex mutex;
  std::vector<json> pushed;
  (*site)->on_push([&](const json& m) {
    std::lock_guard lock(mutex);
    pushed.push_back(m);
  });
  ASSERT_TRUE(poll_until([&] { return (*site)->doors()["doors"][0]["up"] == true; }, 10s));
  EXPECT_EQ((*site)->doors()["doors"][0]["status"]["enrollment_db"], world.enroll_db);

  const Account olga{"olga", Role::Operator};
  auto id = (*site)->enroll(olga, "cabinet-7", "alice");
  ASSERT_TRUE(id) << id.error().message;
  // Keeps only pushes carrying this enrollment's id and returns copies, so the checks run without
  // holding the mutex that the push callback needs.
  auto enroll_pushes = [&] {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& m : pushed)
      if (m["type"] == "enroll" && m["id"] == *id) out.push_back(m);
    return out;
  };
  // Waits for done rather than ok, so a failed enrollment ends the wait at once and is reported by
  // the later check on ok.
  ASSERT_TRUE(poll_until([&] {
    auto seen = enroll_pushes();
    return !seen.empty() && seen.back()["done"] == true;
  }, 60s)) << service->output();
  const auto seen = enroll_pushes();
  std::vector<std::string> texts;
  for (const auto& m : seen) texts.push_back(m["text"]);
  EXPECT_EQ(texts.front(), "place finger (1/3)");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "lift finger"), texts.end());
  // Stops the test on failure, since the slot read next is needed by the remaining checks.
  ASSERT_EQ(seen.back()["ok"], true) << seen.back();
  const int slot = seen.back()["slot"];
  EXPECT_EQ(seen.back()["text"], "enrolled at slot " + std::to_string(slot));

  auto people = (*site)->people("cabinet-7");
  ASSERT_TRUE(people) << people.error().message;
  EXPECT_EQ((*people)["people"], (json::array({{{"user", "alice"}, {"slot", slot}}})));

  auto deleted = (*site)->delete_person(olga, "cabinet-7", "alice");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ((*deleted)["slot"], slot);
  auto after = (*site)->people("cabinet-7");
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after)["people"].empty()) << *after;

  // Both sides' records: the door's (via v2) and the console's (with who).
  auto events = [&] {
    // Each record becomes "event via by", with "-" when by is missing. Sorting makes the
    // comparison independent of storage order: "deleted console olga" precedes "deleted v2 -".
    std::vector<std::string> out;
    for (const auto& doc : world.couch.all_docs(trail_db))
      if (doc.value("type", "") == "access")
        out.push_back(doc.value("event", "") + " " + doc.value("via", "") + " " + doc.value("by", "-"));
    std::sort(out.begin(), out.end());
    return out;
  };
  // Two actions, each recorded by two sides, make four; the records may land after the calls
  // return, hence the poll.
  ASSERT_TRUE(poll_until([&] { return events().size() == 4; }, 20s)) << ::testing::PrintToString(events());
  EXPECT_EQ(events(), (std::vector<std::string>{"deleted console olga", "deleted v2 -", "enrolled console olga",
                                                "enrolled v2 -"}));
  auto page = (*site)->trail_page(TrailFilter{.user = "alice", .door = {}, .event = {}, .from = {}, .until = {}},
                                  std::nullopt, 10);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ((*page)["rows"].size(), 4u);
  // The delete happened last yet is expected in row 0, so the page runs newest first.
  EXPECT_EQ((*page)["rows"][0]["event"], "deleted");
}

}  // namespace
}  // namespace whorlnode::console
