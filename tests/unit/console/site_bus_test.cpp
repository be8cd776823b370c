// The console's site on a real mosquitto: doors as their bridge states and
// status answers show them, the operator's requests as the door receives
// them, enrollment progress and identifications pushed to the pages, and the
// console's own trail records in a real PouchDB Server.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/bus_site.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_client.hpp"
#include "support/pouchdb_server.hpp"
#include "support/stand_in_doors.hpp"
#include "support/test_helpers.hpp"

namespace whorlnode::console {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using whorlnode::testing::MosquittoBroker;
using whorlnode::testing::MqttTestClient;
using whorlnode::testing::PouchDbServer;
using whorlnode::testing::poll_until;

std::string client_id(const char* what) {
  static std::atomic<int> n{0};
  return std::string("console-test-") + what + "-" + std::to_string(++n);
}

// What the site pushed, for a test to wait on.
class Pushes {
 public:
  Site::Push sink() {
    return [this](const json& message) {
      std::lock_guard lock(mutex_);
      seen_.push_back(message);
    };
  }
  std::vector<json> of_type(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& m : seen_)
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }
  bool wait(const std::function<bool(const std::vector<json>&)>& done, std::chrono::milliseconds limit) const {
    return poll_until(
        [&] {
          std::lock_guard lock(mutex_);
          return done(seen_);
        },
        limit);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<json> seen_;
};

// A door's service as far as the console cares: it answers status (naming
// its enrollment database), deletes, and enrolls after showing progress; a
// user named "slowpoke" is never answered. Its requests are kept.
class ScriptedDoor {
 public:
  // `prefix` "" for a door's own broker, else "site/<name>/".
  ScriptedDoor(std::uint16_t port, std::string prefix, std::string enrollment_db)
      : prefix_(std::move(prefix)), db_(std::move(enrollment_db)), client_(port, client_id("door")) {
    client_.set_handler([this](const whorlnode::testing::ReceivedMessage& m) { answer(m); });
    client_.subscribe(topic("whorlnode/v2/request/+"));
  }

  std::string topic(const std::string& service_topic) const {
    return prefix_.empty() ? "/" + service_topic : prefix_ + service_topic;
  }

  std::vector<std::pair<std::string, json>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  MqttTestClient& client() { return client_; }

 private:
  void answer(const whorlnode::testing::ReceivedMessage& m) {
    const std::string marker = "whorlnode/v2/request/";
    const auto at = m.topic.find(marker);
    if (at == std::string::npos) return;
    const std::string id = m.topic.substr(at + marker.size());
    const json request = json::parse(m.payload, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(m.topic, request);
    }
    const std::string command = request.value("command", "");
    const std::string reply_topic = topic("whorlnode/v2/reply/" + id);
    json reply;
    if (command == "status") {
      reply = {{"ok", true},
               {"result",
                {{"kind", "status"}, {"uptime_s", ++uptime_}, {"reader", {{"path", "/dev/ttyUSB0"}}},
                 {"slots", {{"recorded", 2}, {"capacity", 3000}}}, {"enrollment_db", db_}}}};
    } else if (command == "delete_by_user" || command == "delete_all") {
      reply = {{"ok", true}, {"result", {{"kind", "ok"}}}};
    } else if (command == "enroll_user") {
      const std::string user = request.value("user_id", "");
      if (user == "slowpoke") return;
      if (user == "dup") {
        reply = {{"ok", false},
                 {"error", {{"code", "user-already-enrolled"}, {"message", "dup is already enrolled at slot 2"}}}};
      } else {
        client_.publish_nowait(topic("whorlnode/v2/event/enroll_waiting"), R"({"step":1})");
        client_.publish_nowait(topic("whorlnode/v2/event/enroll_step_complete"), R"({"step":1})");
        client_.publish_nowait(topic("whorlnode/v2/event/enroll_step_retrying"), R"({"reason":"bad-finger","step":2})");
        reply = {{"ok", true}, {"result", {{"kind", "enrolled_at"}, {"position", 5}}}};
      }
    } else {
      return;
    }
    client_.publish_nowait(reply_topic, reply.dump());
  }

  std::string prefix_;
  std::string db_;
  MqttTestClient client_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> requests_;
  int uptime_ = 0;
};

constexpr BusTiming kFast{std::chrono::milliseconds(300), std::chrono::milliseconds(1000),
                          std::chrono::milliseconds(1500)};

SiteSettings settings_for(std::uint16_t port, const std::string& trail_db) {
  SiteSettings s;
  s.mqtt_port = port;
  s.couchdb_url = PouchDbServer::shared().url();
  s.trail_db = trail_db;
  return s;
}

json door_in(const json& doors, const std::string& name) {
  for (const auto& d : doors["doors"])
    if (d["door"] == name) return d;
  return nullptr;
}

std::vector<json> console_records(const std::string& db) {
  std::vector<json> out;
  for (auto& doc : PouchDbServer::shared().all_docs(db))
    if (doc.value("via", "") == "console") out.push_back(doc);
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["_id"] < b["_id"]; });
  return out;
}

TEST(ConsoleBus, DoorsFollowTheirBridgeStateAndTheirStatus) {
  MosquittoBroker broker;
  whorlnode::testing::StandInDoors doors(broker.port(), {{"door-10", false, true}, {"door-2", true, false}, {"door-1", true, true}});
  Pushes pushes;
  auto site = open_bus_site(settings_for(broker.port(), "unused"), kFast);
  ASSERT_TRUE(site) << site.error().message;
  (*site)->on_push(pushes.sink());

  ASSERT_TRUE(poll_until([&] { return !door_in((*site)->doors(), "door-1")["status"].is_null(); }, 5s));
  const json listed = (*site)->doors();
  ASSERT_EQ(listed["doors"].size(), 3u);
  EXPECT_EQ(listed["doors"][0]["door"], "door-1");
  EXPECT_EQ(listed["doors"][1]["door"], "door-2");
  EXPECT_EQ(listed["doors"][2]["door"], "door-10");
  const json one = listed["doors"][0];
  EXPECT_EQ(one["up"], true);
  EXPECT_EQ(one["status"]["reader"]["path"], "/dev/ttyUSB-door-1");
  EXPECT_TRUE(one["last_seen"].is_string());
  EXPECT_EQ(listed["doors"][1]["up"], true);  // its broker is there, its service is silent
  EXPECT_TRUE(listed["doors"][1]["status"].is_null());
  EXPECT_EQ(listed["doors"][2]["up"], false);
  EXPECT_TRUE(listed["doors"][2]["status"].is_null());
  // The silent door is asked too (its request may still be on its way).
  EXPECT_TRUE(poll_until(
      [&] {
        const auto asked = doors.asked();
        return std::count(asked.begin(), asked.end(), "door-2") >= 1;
      },
      5s));
  const auto asked = doors.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "door-10"), 0);

  // The door's bridge goes: the page hears of it at once.
  MqttTestClient bridge(broker.port(), client_id("bridge"));
  bridge.publish("site/door-1/bridge/state", "0", 1, true);
  ASSERT_TRUE(pushes.wait(
      [](const std::vector<json>& seen) {
        return !seen.empty() && seen.back()["type"] == "doors" && door_in(seen.back(), "door-1")["up"] == false;
      },
      5s));
  EXPECT_TRUE(door_in((*site)->doors(), "door-1")["status"].is_null());

  auto refused = (*site)->delete_all(Account{"olga", Role::Operator}, "door-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().message, "door-1 is down: its broker is not connected to the site");
  auto unknown = (*site)->people("door-99");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
  auto silent = (*site)->delete_person(Account{"olga", Role::Operator}, "door-2", "adam");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().status, 504);
  EXPECT_EQ(silent.error().message, "door-2 did not answer within 1 s");
}

class ConsoleBusActions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& couch = PouchDbServer::shared();
    couch.create_db(trail_db);
    couch.create_db(enrollment_db);
    couch.put_docs(enrollment_db, {json{{"_id", "zoe"}, {"rut", "zoe"}, {"n", 1}, {"type", "enrollment"}},
                                   json{{"_id", "adam"}, {"rut", "adam"}, {"n", 0}},
                                   json{{"_id", "old"}, {"rut", "old"}, {"type", "revoked"}}});
    MqttTestClient bridge(broker.port(), client_id("bridge"));
    bridge.publish("site/front/bridge/state", "1", 1, true);
    bridge.publish("site/back/bridge/state", "0", 1, true);
    auto opened = open_bus_site(settings_for(broker.port(), trail_db), kFast);
    ASSERT_TRUE(opened) << opened.error().message;
    site = std::move(*opened);
    site->on_push(pushes.sink());
    ASSERT_TRUE(poll_until([&] { return !door_in(site->doors(), "front")["status"].is_null(); }, 5s));
  }

  std::vector<json> commands() const {
    std::vector<json> out;
    for (const auto& [topic, request] : door.requests()) {
      EXPECT_TRUE(topic.starts_with("site/front/whorlnode/v2/request/console-")) << topic;
      if (request.value("command", "") != "status") out.push_back(request);
    }
    return out;
  }

  std::vector<json> enroll_pushes(const std::string& id) const {
    std::vector<json> out;
    for (auto& p : pushes.of_type("enroll"))
      if (p["id"] == id) out.push_back(p);
    return out;
  }
  bool ended(const std::string& id) const {
    auto seen = enroll_pushes(id);
    return !seen.empty() && seen.back()["done"] == true;
  }

  MosquittoBroker broker;
  std::string trail_db = PouchDbServer::shared().fresh_db("trail");
  std::string enrollment_db = PouchDbServer::shared().fresh_db("enrollments");
  ScriptedDoor door{broker.port(), "site/front/", enrollment_db};
  Pushes pushes;
  std::unique_ptr<Site> site;
  const Account olga{"olga", Role::Operator};
};

TEST_F(ConsoleBusActions, PeopleComeFromTheDoorsEnrollmentDatabase) {
  auto people = site->people("front");
  ASSERT_TRUE(people) << people.error().message;
  EXPECT_EQ(*people, json::parse(R"({"door":"front","people":[{"user":"adam","slot":0},{"user":"zoe","slot":1}]})"));
  EXPECT_EQ(door_in(site->doors(), "front")["status"]["enrollment_db"], enrollment_db);

  // A door that is down still has its people in CouchDB.
  MqttTestClient bridge(broker.port(), client_id("bridge"));
  bridge.publish("site/front/bridge/state", "0", 1, true);
  ASSERT_TRUE(poll_until([&] { return door_in(site->doors(), "front")["up"] == false; }, 5s));
  auto still = site->people("front");
  ASSERT_TRUE(still) << still.error().message;
  EXPECT_EQ((*still)["people"].size(), 2u);
}

TEST_F(ConsoleBusActions, DeletesGoToTheDoorAndLeaveTheConsolesRecord) {
  auto deleted = site->delete_person(olga, "front", "adam");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, json::parse(R"({"door":"front","user":"adam","slot":0})"));
  auto all = site->delete_all(olga, "front");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, json::parse(R"({"door":"front","deleted":2})"));
  EXPECT_EQ(commands(), (std::vector<json>{json::parse(R"({"command":"delete_by_user","user_id":"adam"})"),
                                           json::parse(R"({"command":"delete_all"})")}));

  auto records = console_records(trail_db);
  ASSERT_EQ(records.size(), 2u);
  for (auto& r : records) {
    EXPECT_TRUE(r["_id"].get<std::string>().starts_with("access:front:" + r["at"].get<std::string>() + ":")) << r;
    EXPECT_EQ(r["type"], "access");
    EXPECT_EQ(r["reader"], "front");
    EXPECT_EQ(r["by"], "olga");
  }
  EXPECT_EQ(records[0]["event"], "deleted");
  EXPECT_EQ(records[0]["user_id"], "adam");
  EXPECT_EQ(records[0]["position"], 0);
  EXPECT_EQ(records[1]["event"], "deleted-all");
}

TEST_F(ConsoleBusActions, EnrollmentProgressAndItsEndArePushed) {
  auto id = site->enroll(olga, "front", "eve");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(poll_until([&] { return ended(*id); }, 5s));
  std::vector<std::string> texts;
  for (const auto& p : enroll_pushes(*id)) {
    EXPECT_EQ(p["door"], "front");
    EXPECT_EQ(p["user"], "eve");
    texts.push_back(p["text"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"place finger (1/3)", "accepted (1/3)", "lift finger",
                                             "retrying (2/3): bad-finger", "lift finger", "enrolled at slot 5"}));
  const json end = enroll_pushes(*id).back();
  EXPECT_EQ(end["ok"], true);
  EXPECT_EQ(end["slot"], 5);

  auto refused = site->enroll(olga, "front", "dup");
  ASSERT_TRUE(refused);
  ASSERT_TRUE(poll_until([&] { return ended(*refused); }, 5s));
  EXPECT_EQ(enroll_pushes(*refused).back()["ok"], false);
  EXPECT_EQ(enroll_pushes(*refused).back()["text"], "dup is already enrolled at slot 2");

  // One enrollment at a time per door; the silent one ends by its time-out.
  auto slow = site->enroll(olga, "front", "slowpoke");
  ASSERT_TRUE(slow);
  auto second = site->enroll(olga, "front", "eve");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 409);
  ASSERT_TRUE(poll_until([&] { return ended(*slow); }, 5s));
  EXPECT_EQ(enroll_pushes(*slow).back()["text"], "front did not answer within 1.5 s");
  EXPECT_TRUE(site->enroll(olga, "front", "eve"));  // free again

  auto down = site->enroll(olga, "back", "eve");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().status, 503);

  ASSERT_TRUE(poll_until([&] { return console_records(trail_db).size() == 4; }, 5s));
  auto records = console_records(trail_db);
  std::vector<std::string> events;
  for (const auto& r : records) {
    EXPECT_EQ(r["by"], "olga");
    events.push_back(r["event"].get<std::string>() + " " + r["user_id"].get<std::string>());
  }
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"enroll-failed dup", "enroll-failed slowpoke", "enrolled eve",
                                              "enrolled eve"}));
}

TEST_F(ConsoleBusActions, IdentificationsArePushedAsTheyHappen) {
  door.client().publish(door.topic("whorlnode/v2/event/identified"), R"({"position":3,"user_id":"zoe"})");
  door.client().publish(door.topic("whorlnode/v2/event/unidentified"), "{}");
  door.client().publish(door.topic("whorlnode/v2/event/finger_touched"), "{}");
  ASSERT_TRUE(pushes.wait([](const std::vector<json>& seen) {
    return std::count_if(seen.begin(), seen.end(), [](const json& m) { return m["type"] == "live"; }) == 2;
  }, 5s));
  auto live = pushes.of_type("live");
  EXPECT_EQ(live[0]["door"], "front");
  EXPECT_EQ(live[0]["event"], "identified");
  EXPECT_EQ(live[0]["user"], "zoe");
  EXPECT_EQ(live[0]["slot"], 3);
  EXPECT_TRUE(live[0]["at"].is_string());
  EXPECT_EQ(live[1]["event"], "unidentified");
  EXPECT_TRUE(live[1]["user"].is_null());
}

TEST(ConsoleBus, OneDoorsOwnBrokerHasNoPrefixAndIsUpWhileItAnswers) {
  MosquittoBroker broker;
  auto door = std::make_unique<ScriptedDoor>(broker.port(), "", "enrollments");
  SiteSettings settings = settings_for(broker.port(), "unused");
  settings.single_door = "cabinet-7";
  Pushes pushes;
  // Asked once at the start, then only when the service says it is back:
  // what the door is seen as comes from its last will and its answers.
  auto site = open_bus_site(settings, BusTiming{std::chrono::minutes(10), std::chrono::milliseconds(1000),
                                                std::chrono::milliseconds(1500)});
  ASSERT_TRUE(site) << site.error().message;
  (*site)->on_push(pushes.sink());
  auto up = [&] { return door_in((*site)->doors(), "cabinet-7")["up"] == true; };
  ASSERT_TRUE(poll_until(up, 5s));
  EXPECT_EQ(door_in((*site)->doors(), "cabinet-7")["status"]["kind"], "status");
  ASSERT_FALSE(door->requests().empty());
  EXPECT_TRUE(door->requests().front().first.starts_with("/whorlnode/v2/request/console-"));

  MqttTestClient broker_side(broker.port(), client_id("will"));
  broker_side.publish("/whorlnode/disconnected", "");
  ASSERT_TRUE(poll_until([&] { return !up(); }, 5s));
  EXPECT_TRUE(door_in((*site)->doors(), "cabinet-7")["status"].is_null());
  broker_side.publish("/whorlnode/connected", "");
  ASSERT_TRUE(poll_until(up, 5s));

  // A service that is gone without a will: up no longer once it stops answering.
  door.reset();
  broker_side.publish("/whorlnode/connected", "");
  ASSERT_TRUE(poll_until([&] { return !up(); }, 5s));
  auto refused = (*site)->enroll(Account{"olga", Role::Operator}, "cabinet-7", "eve");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
}

}  // namespace
}  // namespace whorlnode::console
