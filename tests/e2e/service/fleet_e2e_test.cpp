// Two readers of one fleet: two built services, each with its own broker,
// simulator and enrollment database, sharing the users and templates
// databases. What one reader enrolls reaches the other, also when the other
// was stopped at the time.

#include <algorithm>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "support/mosquitto_client.hpp"
#include "support/person_at_reader.hpp"
#include "support/service_world.hpp"

using namespace std::chrono_literals;
using namespace whorlnode;
using namespace whorlnode::testing;
using nlohmann::json;

namespace {

class FleetE2E : public ::testing::Test {
 protected:
  ServiceWorld a{{.tag = "fleet-a", .log_filter = "corva_whorlnode=info,whorlnode=info"}};
  ServiceWorld b{{.tag = "fleet-b", .log_filter = "corva_whorlnode=info,whorlnode=info"}};

  FleetE2E() {
    // b shares a's users and templates databases.
    b.users_db = a.users_db;
    b.templates_db = a.templates_db;
    for (const char* user : {"ann", "alice", "carol"}) a.add_user(user, {.name = user, .enabled = true});
    a.seed_enrolled({{"ann", 0}, {"alice", 1}});
    b.couch.create_db(b.enroll_db);
    b.couch.put_docs(b.enroll_db, {enrollment_doc("ann", 0), enrollment_doc("alice", 1)});
    b.sim.set_slot(0, reader_sim::Simulator::template_for("ann"));
    b.sim.set_slot(1, reader_sim::Simulator::template_for("alice"));
  }

  json enroll_on_a(const std::string& user, const std::string& finger) {
    PersonAtReader person(a.broker.port(), a.sim, finger);
    MqttTestClient client(a.broker.port(), "fleet-asker");
    client.subscribe("/whorlnode/v2/reply/#");
    // A topic may not carry '#'.
    std::string id = "e-" + finger;
    std::replace(id.begin(), id.end(), '#', '-');
    client.publish("/whorlnode/v2/request/" + id, json{{"command", "enroll_user"}, {"user_id", user}}.dump());
    auto reply = client.wait_for("/whorlnode/v2/reply/" + id, 30s);
    if (!reply) return json::object();
    return json::parse(reply->payload);
  }

  // The slot b's records give the user, once b's reader holds `finger` there.
  bool b_holds(const std::string& user, const std::string& finger, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto doc = b.couch.get_doc(b.enroll_db, user); doc && doc->contains("n")) {
        const auto held = b.sim.slot(static_cast<SlotPosition>((*doc)["n"].get<int>()));
        if (held && *held == reader_sim::Simulator::template_for(finger)) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(FleetE2E, AReaderStoppedWhileSomeoneEnrolledElsewhereHasHerSoonAfterItStarts) {
  auto service_a = a.start_serving(a.env());
  {
    auto service_b = b.start_serving(b.env());
    ASSERT_TRUE(service_b->wait_for_line(kStartupAuditLine, 10s)) << service_b->output();
    service_b->process().signal(SIGINT);
    ASSERT_TRUE(service_b->wait_exit(10s));
  }
  const json enrolled = enroll_on_a("carol", "carol");
  ASSERT_EQ(enrolled.value("ok", false), true) << enrolled.dump();

  auto service_b = b.start_serving(b.env());
  EXPECT_TRUE(b_holds("carol", "carol", 8s)) << service_b->output();
  EXPECT_TRUE(b_holds("alice", "alice", 1s));
}

TEST_F(FleetE2E, AUserWhoEnrollsAgainOnOneReaderHasHerNewFingerOnTheOtherWithinSeconds) {
  auto service_a = a.start_serving(a.env());
  auto service_b = b.start_serving(b.env());
  ASSERT_TRUE(service_b->wait_for_line(kStartupAuditLine, 10s)) << service_b->output();

  const json enrolled = enroll_on_a("alice", "alice#2");
  ASSERT_EQ(enrolled.value("ok", false), true) << enrolled.dump();

  EXPECT_TRUE(b_holds("alice", "alice#2", 10s)) << service_b->output();
  EXPECT_TRUE(b_holds("ann", "ann", 1s));
}

// The users feed keeps its place like the templates feed: a user disabled
// while the reader was off leaves it when it starts again, even with no
// start-up reconcile to notice.
TEST_F(FleetE2E, AUserDisabledWhileTheReaderWasOffLeavesItFromTheUsersFeed) {
  auto env = a.env();
  env.set(app::env::kReconcileOnStartup, "false");
  const std::string checkpoint = "_local/whorlnode-users-feed-" + a.users_db;
  {
    auto service = a.start_serving(env);
    // A change moves the feed's position, which is then kept.
    a.add_user("zoe", {.name = "zoe", .enabled = true});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!a.couch.get_doc(a.enroll_db, checkpoint) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(a.couch.get_doc(a.enroll_db, checkpoint)) << service->output();
    service->process().signal(SIGINT);
    ASSERT_TRUE(service->wait_exit(10s));
  }
  auto alice = a.couch.get_doc(a.users_db, "alice");
  ASSERT_TRUE(alice);
  (*alice)["enabled"] = false;
  a.couch.put_doc(a.users_db, *alice);

  auto service = a.start_serving(env);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (a.sim.slot(1).has_value() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(a.sim.slot(1).has_value()) << service->output();
  EXPECT_TRUE(service->wait_for_line("users feed resumes from this reader's checkpoint", 1s));
  EXPECT_EQ(a.sim.slot(0), reader_sim::Simulator::template_for("ann"));
}

}  // namespace
