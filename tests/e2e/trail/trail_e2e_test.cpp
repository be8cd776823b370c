// The access trail of the built service against real mosquitto, PouchDB
// Server and the reader simulator: one document per outcome, whichever way
// it was asked for, and none lost to an outage and a kill.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "reader-sim/simulator.hpp"
#include "support/couch_fault_proxy.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_client.hpp"
#include "support/person_at_reader.hpp"
#include "support/pouchdb_server.hpp"
#include "support/process.hpp"
#include "support/service_process.hpp"
#include "support/service_world.hpp"
#include "support/test_helpers.hpp"

using namespace std::chrono_literals;
using namespace whorlnode;
using namespace whorlnode::testing;
using nlohmann::json;

namespace {

class TrailE2E : public ::testing::Test {
 protected:
  PouchDbServer& couch = PouchDbServer::shared();
  MosquittoBroker broker;
  reader_sim::Simulator sim;
  std::string enroll_db = couch.fresh_db("enr");
  std::string templates_db = couch.fresh_db("tpl");
  std::string users_db = couch.fresh_db("usr");
  std::string trail_db = couch.fresh_db("trail");
  std::filesystem::path work_dir;

  void SetUp() override {
    work_dir = std::filesystem::temp_directory_path() /
               ("whorlnode-trail-e2e-" + std::to_string(::getpid()) + "-" + enroll_db);
    std::filesystem::create_directories(work_dir);
    couch.create_db(users_db);
    couch.put_doc(users_db, json{{"_id", "alice"}, {"name", "Alice"}, {"enabled", true}});
  }
  void TearDown() override { std::filesystem::remove_all(work_dir); }

  ServiceEnv env(const std::string& couch_url) const {
    namespace v = app::env;
    auto vars = service_env({.serial_port = sim.device_path(),
                             .serial_baud = sim.baud(),
                             .couchdb_url = couch_url,
                             .enroll_db = enroll_db,
                             .templates_db = templates_db,
                             .users_db = users_db,
                             .mqtt_port = broker.port()});
    vars.set(v::kMqttClientId, "whorlnode-trail-" + enroll_db)
        .set(v::kTrailDb, trail_db)
        .set(v::kReaderName, "cabinet-7")
        .set(v::kTrailSpool, (work_dir / "trail.spool").string())
        .set(v::kLog, "corva_whorlnode=info,whorlnode=info");
    return vars;
  }

  std::unique_ptr<ServiceProcess> start_serving(const ServiceEnv& vars) {
    auto service = std::make_unique<ServiceProcess>(vars, work_dir.string());
    EXPECT_TRUE(service->wait_serving(20s)) << service->output();
    return service;
  }

  json ask(MqttTestClient& client, const std::string& id, const json& request) {
    client.publish("/whorlnode/v2/request/" + id, request.dump());
    auto reply = client.wait_for("/whorlnode/v2/reply/" + id, 20s);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << request.dump();
      return json();
    }
    return json::parse(reply->payload);
  }

  // The trail, oldest first, each document without _rev.
  std::vector<json> trail() {
    auto all = couch.all_docs(trail_db);
    std::sort(all.begin(), all.end(), [](const json& a, const json& b) {
      return std::pair(a["at"].get<std::string>(), a["_id"].get<std::string>()) <
             std::pair(b["at"].get<std::string>(), b["_id"].get<std::string>());
    });
    for (auto& d : all) d.erase("_rev");
    return all;
  }
  bool trail_reaches(std::size_t n, std::chrono::milliseconds limit = 15s) {
    return poll_until([&] { return trail().size() >= n; }, limit);
  }

  // A document reduced to what a test compares.
  static json essence(json d) {
    EXPECT_EQ(d["type"], "access");
    EXPECT_EQ(d["reader"], "cabinet-7");
    for (const char* key : {"_id", "type", "reader", "at"}) d.erase(key);
    return d;
  }
};

TEST_F(TrailE2E, EveryWayOfAskingLeavesOneDocumentPerOutcome) {
  auto service = start_serving(env(couch.url()));
  MqttTestClient client(broker.port(), "trail-client");
  client.subscribe("/whorlnode/v2/reply/#");
  client.subscribe("/whorlnode/v2/event/identified");

  json enrolled;
  {
    PersonAtReader person(broker.port(), sim, "alice-index");
    enrolled = ask(client, "e1", json{{"command", "enroll_user"}, {"user_id", "alice"}});
  }
  ASSERT_EQ(enrolled["ok"], true) << enrolled.dump();
  const int slot = enrolled["result"]["position"];

  sim.press("alice-index");
  EXPECT_EQ(ask(client, "i1", json{{"command", "identify_once"}})["ok"], true);
  EXPECT_EQ(ask(client, "v1", json{{"command", "verify_user"}, {"user_id", "alice"}})["ok"], true);
  EXPECT_EQ(ask(client, "v2", json{{"command", "verify_user"}, {"user_id", "zed"}})["error"]["code"], "resolve-error");
  sim.press("mallory-thumb");
  EXPECT_EQ(ask(client, "v3", json{{"command", "verify_user"}, {"user_id", "alice"}})["error"]["code"], "verify-failed");
  ASSERT_TRUE(trail_reaches(5));

  // The legacy topics: a verification answers nobody, so wait for its document.
  sim.press("alice-index");
  client.publish("/whorlnode/verify_user", R"({"user":"alice"})");
  ASSERT_TRUE(trail_reaches(6));

  // The continuous identify loop: one document per identification it announces.
  client.clear();
  client.publish("/whorlnode/enable", "");
  ASSERT_TRUE(client.wait_for("/whorlnode/v2/event/identified", 10s));
  sim.lift();
  client.publish("/whorlnode/disable", "");
  ASSERT_TRUE(service->wait_for_line("disable: stopping active session", 10s));
  EXPECT_EQ(ask(client, "p1", json{{"command", "ping"}})["ok"], true);  // the loop's last request is answered
  std::size_t announced = 0;
  for (const auto& m : client.messages()) announced += m.topic == "/whorlnode/v2/event/identified";

  client.publish("/whorlnode/delete/one", std::to_string(slot));
  EXPECT_EQ(ask(client, "d1", json{{"command", "delete_by_user"}, {"user_id", "alice"}})["ok"],
            false);  // already gone: a failed delete leaves nothing
  EXPECT_EQ(ask(client, "d2", json{{"command", "delete_all"}})["ok"], true);
  ASSERT_TRUE(trail_reaches(8 + announced));
  std::this_thread::sleep_for(300ms);  // nothing more arrives

  std::vector<json> got;
  for (auto& d : trail()) got.push_back(essence(d));
  std::vector<json> expected = {
      {{"event", "enrolled"}, {"via", "v2"}, {"request_id", "e1"}, {"user_id", "alice"}, {"position", slot}},
      {{"event", "identified"}, {"via", "v2"}, {"request_id", "i1"}, {"user_id", "alice"}, {"position", slot}},
      {{"event", "verified"}, {"via", "v2"}, {"request_id", "v1"}, {"user_id", "alice"}},
      {{"event", "refused"}, {"via", "v2"}, {"request_id", "v2"}, {"user_id", "zed"}, {"error", "resolve-error"},
       {"reason", "user-not-found"}},
      {{"event", "verify-failed"}, {"via", "v2"}, {"request_id", "v3"}, {"user_id", "alice"}},
      {{"event", "verified"}, {"via", "legacy"}, {"user_id", "alice"}},
  };
  for (std::size_t i = 0; i < announced; ++i)
    expected.push_back({{"event", "identified"}, {"via", "session"}, {"user_id", "alice"}, {"position", slot}});
  expected.push_back({{"event", "deleted"}, {"via", "legacy"}, {"position", slot}});
  expected.push_back({{"event", "deleted-all"}, {"via", "v2"}, {"request_id", "d2"}});
  EXPECT_EQ(json(got), json(expected));

  // The operator's view: alice's events, newest first.
  ChildProcess::Options ctl;
  ctl.argv = {binary_dir() + "/whorlnode-ctl", "trail", "--user", "alice", "--couchdb", couch.url(), "--db", trail_db};
  ctl.log_path = (work_dir / "ctl.out").string();
  ChildProcess listing(std::move(ctl));
  ASSERT_EQ(listing.wait(30s), 0) << listing.output();
  auto out = listing.output();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5 + announced) << out;  // not zed's refusal, nor the deletes by slot and of all
  EXPECT_NE(lines.front().find("  cabinet-7  identified  alice  slot " + std::to_string(slot)), std::string::npos) << out;
  EXPECT_NE(lines.back().find("  cabinet-7  enrolled  alice  slot " + std::to_string(slot)), std::string::npos) << out;

  // The status answer tells the trail's state.
  auto status = ask(client, "s1", json{{"command", "status"}});
  EXPECT_EQ(status["result"]["trail"]["on"], true) << status.dump();
  EXPECT_EQ(status["result"]["trail"]["waiting"], 0);
  EXPECT_EQ(status["result"]["trail"]["dropped"], 0);
  EXPECT_TRUE(status["result"]["trail"]["last_write"].is_string());
}

// CouchDB away while people use the reader, the service killed during the
// outage, CouchDB back, the service started again: every event is in the
// trail exactly once, in order.
TEST_F(TrailE2E, OutageThenKillThenStartLosesNothingAndWritesNothingTwice) {
  CouchFaultProxy proxy(couch.url());
  std::vector<std::string> asked;
  {
    auto service = start_serving(env(proxy.url()));
    MqttTestClient client(broker.port(), "trail-client");
    client.subscribe("/whorlnode/v2/reply/#");
    // An empty reader answers every touch with "unidentified", with no
    // CouchDB needed.
    sim.press("nobody");
    EXPECT_EQ(ask(client, "before", json{{"command", "identify_once"}})["ok"], true);
    asked.push_back("before");
    ASSERT_TRUE(trail_reaches(1));

    proxy.set_away(true);
    for (int i = 1; i <= 5; ++i) {
      const std::string id = "during-" + std::to_string(i);
      EXPECT_EQ(ask(client, id, json{{"command", "identify_once"}})["result"]["kind"], "unidentified");
      asked.push_back(id);
    }
    // Each event reaches the spool before any attempt to send it.
    ASSERT_TRUE(poll_until(
        [&] {
          std::ifstream spool(work_dir / "trail.spool");
          return std::count(std::istreambuf_iterator<char>(spool), std::istreambuf_iterator<char>(), '\n') == 5;
        },
        10s));
    service->process().signal(SIGKILL);
    ASSERT_TRUE(service->wait_exit(10s));
  }
  EXPECT_EQ(trail().size(), 1u);

  proxy.set_away(false);
  auto service = start_serving(env(proxy.url()));
  MqttTestClient client(broker.port(), "trail-client-2");
  client.subscribe("/whorlnode/v2/reply/#");
  EXPECT_EQ(ask(client, "after", json{{"command", "identify_once"}})["ok"], true);
  asked.push_back("after");
  ASSERT_TRUE(trail_reaches(asked.size()));
  std::this_thread::sleep_for(300ms);

  std::vector<std::string> recorded;
  for (const auto& d : trail()) recorded.push_back(d.value("request_id", std::string("?")));
  EXPECT_EQ(recorded, asked);
  EXPECT_TRUE(poll_until([&] { return std::filesystem::file_size(work_dir / "trail.spool") == 0; }, 5s));
}

// A trail database CouchDB will not make (upper case is not a database name
// to it): the service serves all the same, says why in one ERROR line naming
// the database and CouchDB's reason, and its status answer carries it.
TEST_F(TrailE2E, DatabaseCouchDbRefusesIsAnErrorLineAndInTheStatus) {
  // PouchDB Server takes any name; CouchDB answers this one with 400
  // "illegal_database_name", which the proxy stands in for.
  CouchFaultProxy proxy(couch.url());
  proxy.set_hook([](const PeerRequest& request) {
    HookedRequest decision;
    if (request.line().starts_with("PUT /AccessTrail")) decision.status = 400;
    return decision;
  });
  auto vars = env(proxy.url());
  vars.set(app::env::kTrailDb, "AccessTrail");
  auto service = start_serving(vars);
  MqttTestClient client(broker.port(), "trail-client");
  client.subscribe("/whorlnode/v2/reply/#");
  json trail;
  for (int i = 0; i < 50 && !trail["error"].is_string(); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    trail = ask(client, "s" + std::to_string(i), json{{"command", "status"}})["result"]["trail"];
  }
  ASSERT_TRUE(trail["error"].is_string()) << trail.dump();
  EXPECT_NE(trail["error"].get<std::string>().find("internal_server_error: injected"), std::string::npos)
      << trail.dump();
  EXPECT_EQ(trail["on"], true);

  std::vector<std::string> said;
  std::istringstream lines(service->output());
  for (std::string line; std::getline(lines, line);)
    if (line.find("access trail: CouchDB refuses the trail database") != std::string::npos) said.push_back(line);
  ASSERT_EQ(said.size(), 1u) << service->output();
  EXPECT_NE(said[0].find("ERROR"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("AccessTrail"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("reason=\"internal_server_error: injected\""), std::string::npos) << said[0];
  EXPECT_EQ(service->output().find("access trail ready"), std::string::npos);
}

}  // namespace
