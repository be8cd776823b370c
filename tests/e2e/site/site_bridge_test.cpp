// A site of many doors on one central broker, end to end: the central broker
// and each door's own broker configured from deploy/ (the central
// configuration and access list, the door's locked-down broker with the
// bridge file dropped in), the built service and a simulated reader behind
// each door. Clients speak only to the central broker, under site/<door>/.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "reader-sim/simulator.hpp"
#include "support/bridged_site.hpp"

using namespace std::chrono_literals;
using namespace whorlnode;
using namespace whorlnode::testing;
using nlohmann::json;

namespace {

std::size_t count_topic(const MqttTestClient& client, const std::string& topic) {
  const auto kept = client.messages();
  return static_cast<std::size_t>(
      std::count_if(kept.begin(), kept.end(), [&](const ReceivedMessage& m) { return m.topic == topic; }));
}

// Waits until `client` has kept `count` messages on `topic`.
bool wait_topic_count(const MqttTestClient& client, const std::string& topic, std::size_t count,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count_topic(client, topic) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The messages kept whose topics do not start with `prefix` (all of them
// for an empty one), as "topic payload".
std::vector<std::string> outside(const MqttTestClient& client, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& m : client.messages())
    if (prefix.empty() || !m.topic.starts_with(prefix)) out.push_back(m.topic + " " + m.payload);
  return out;
}

std::size_t lines_with(ServiceProcess& service, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& line : service.lines()) n += line.find(needle) != std::string::npos;
  return n;
}

class SiteBridgeE2E : public ::testing::Test {
 protected:
  // A site controller's client of the central broker, following every
  // door's replies.
  std::unique_ptr<MqttTestClient> controller(BridgedSite& site, const std::string& id) {
    auto client = site.client(BridgedSite::kController, id);
    client->subscribe("site/+/whorlnode/v2/reply/#");
    return client;
  }

  // A request to a door through the central broker; its reply, or an empty
  // object on time-out.
  static json ask(MqttTestClient& client, const BridgedSite::Door& door, const std::string& id, const json& request,
                  std::chrono::milliseconds timeout = 10s) {
    client.publish(door.prefix() + "whorlnode/v2/request/" + id, request.dump());
    const auto reply = client.wait_for(door.prefix() + "whorlnode/v2/reply/" + id, timeout);
    return reply ? json::parse(reply->payload) : json::object();
  }
};

TEST_F(SiteBridgeE2E, ARequestReachesOnlyItsDoorAndIsAnsweredOnce) {
  BridgedSite site;
  auto client = controller(site, "site-controller");
  struct Case {
    std::string asked;
    std::string other;
  };
  for (const Case& c : std::vector<Case>{{"door-1", "door-2"}, {"door-2", "door-1"}}) {
    SCOPED_TRACE("asking " + c.asked);
    auto& asked = site.door(c.asked);
    auto& other = site.door(c.other);
    const std::string id = "status-of-" + c.asked;

    // The status names the service that answered by its client id.
    const json reply = ask(*client, asked, id, json{{"command", "status"}});
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump() << "\n" << asked.service()->output();
    EXPECT_EQ(reply["result"]["broker"]["client_id"], "corva-whorlnode-" + c.asked) << reply.dump();

    // A ping through each door after it: whatever the first request could
    // still bring, a reply repeated or one from the other door, came before
    // these answers.
    for (auto* door : {&asked, &other})
      EXPECT_EQ(ask(*client, *door, "after-" + id, json{{"command", "ping"}}).value("ok", false), true) << door->name();

    EXPECT_EQ(count_topic(*client, asked.prefix() + "whorlnode/v2/reply/" + id), 1u);
    EXPECT_EQ(count_topic(*client, other.prefix() + "whorlnode/v2/reply/" + id), 0u);
    EXPECT_EQ(lines_with(*asked.service(), "/whorlnode/v2/request/" + id), 1u) << asked.service()->output();
    EXPECT_EQ(lines_with(*other.service(), "/whorlnode/v2/request/" + id), 0u) << other.service()->output();
  }
}

TEST_F(SiteBridgeE2E, EventsAndBuzzerCommandsComeBackUnderTheirDoorsPrefix) {
  BridgedSite site;
  site.couch().put_doc(site.users_db(), json{{"_id", "alice"}, {"name", "Alice"}});
  auto& door = site.door("door-2");
  auto& quiet = site.door("door-1");
  // Alice at door 2: her finger goes down whenever the reader looks for one
  // and comes off after every accepted enrollment step.
  auto& sim = door.sim();
  sim.on_command([&sim](protocol::DeviceCommand command, std::uint32_t) {
    using protocol::DeviceCommand;
    if (command == DeviceCommand::Enroll1 || command == DeviceCommand::Enroll2 || command == DeviceCommand::Enroll3)
      sim.lift();
    else if (command == DeviceCommand::IsPressFinger && !sim.pressed_finger())
      sim.press("alice-index");
  });

  // A display follows every door's events centrally; a controller hears the
  // buzzer commands; on each door's own broker a controller hears everything
  // it may read there.
  auto display = site.client(BridgedSite::kDisplay, "site-display");
  display->subscribe("site/+/whorlnode/v2/event/#");
  display->subscribe("site/+/whorlnode/enroll/step/+");
  auto client = controller(site, "site-controller");
  client->subscribe("site/+/pcb-control");
  std::map<std::string, std::unique_ptr<MqttTestClient>> local;
  for (auto* d : {&door, &quiet}) {
    local[d->name()] = d->client(SecureSite::kController, "local-controller-" + d->name());
    local[d->name()]->subscribe("/whorlnode/#");
    local[d->name()]->subscribe("pcb-control");
  }

  const json enrolled = ask(*client, door, "enroll-alice", json{{"command", "enroll_user"}, {"user_id", "alice"}}, 60s);
  ASSERT_EQ(enrolled.value("ok", false), true) << enrolled.dump() << "\n" << door.service()->output();

  const std::string events = door.prefix() + "whorlnode/v2/event/";
  const std::string buzzer = door.prefix() + "pcb-control";
  struct Expected {
    std::string topic;
    std::size_t count;
  };
  const std::vector<Expected> expected = {
      {events + "enroll_waiting", 3},
      {events + "enroll_step_complete", 3},
      {door.prefix() + "whorlnode/enroll/step/1", 1},
      {door.prefix() + "whorlnode/enroll/step/3", 1},
  };
  for (const auto& e : expected)
    EXPECT_TRUE(wait_topic_count(*display, e.topic, e.count, 10s))
        << e.topic << ": " << count_topic(*display, e.topic) << " of " << e.count;
  // One beep for each step taken.
  EXPECT_TRUE(wait_topic_count(*client, buzzer, 3, 10s)) << count_topic(*client, buzzer);
  // The steps in order, with their numbers, as a door's own clients see them.
  std::vector<std::string> guide;
  for (const auto& m : display->messages())
    if (m.topic.starts_with(events + "enroll_")) guide.push_back(m.topic.substr(events.size()) + " " + m.payload);
  EXPECT_EQ(guide, (std::vector<std::string>{"enroll_waiting {\"step\":1}", "enroll_step_complete {\"step\":1}",
                                             "enroll_waiting {\"step\":2}", "enroll_step_complete {\"step\":2}",
                                             "enroll_waiting {\"step\":3}", "enroll_step_complete {\"step\":3}"}));

  // Buzzer commands only go out: not even the door's own account, the one
  // that may write under its prefix, rings the board from the central broker.
  site.client(door.name(), "door-2-own-account")->publish(buzzer, "buzzer/triple");

  // A round trip through the door after them; then nothing was repeated, the
  // buzzer went out without coming back in, and the other door heard nothing.
  EXPECT_EQ(ask(*client, door, "after-enroll", json{{"command", "ping"}}).value("ok", false), true);
  for (const auto& e : expected) EXPECT_EQ(count_topic(*display, e.topic), e.count) << e.topic;
  EXPECT_EQ(outside(*client, door.prefix() + "whorlnode/"),
            (std::vector<std::string>{buzzer + " buzzer/single", buzzer + " buzzer/single", buzzer + " buzzer/single",
                                      buzzer + " buzzer/triple"}));
  EXPECT_EQ(outside(*local[door.name()], "/whorlnode/"), std::vector<std::string>(3, "pcb-control buzzer/single"));
  EXPECT_EQ(outside(*display, door.prefix()), std::vector<std::string>{});
  EXPECT_EQ(outside(*local[quiet.name()], ""), std::vector<std::string>{});
}

TEST_F(SiteBridgeE2E, ADoorsAccountReachesNothingOfAnotherDoor) {
  BridgedSite site;
  auto& victim = site.door("door-2");
  // Door 1's own account, as its bridge logs in, but a client of its own.
  auto intruder = site.client("door-1", "door-1-intruder");
  intruder->try_subscribe("site/door-2/#");
  intruder->try_subscribe("site/+/bridge/state");
  intruder->try_subscribe("site/+/whorlnode/#");

  struct Case {
    std::string topic;
    std::string payload;
    bool retain;
  };
  const std::vector<Case> attempts = {
      {"site/door-2/whorlnode/v2/request/intruder", R"({"command":"delete_all"})", false},
      {"site/door-2/whorlnode/delete/all", "", false},
      {"site/door-2/whorlnode/enable", "", false},
      // Forging the other door's state: it would read as gone.
      {"site/door-2/bridge/state", "0", true},
  };
  for (const auto& a : attempts) intruder->publish(a.topic, a.payload, 1, a.retain);

  // Traffic of door 2 after the attempts: a request, its reply and an event.
  auto client = controller(site, "site-controller");
  const std::string touched = victim.prefix() + "whorlnode/v2/event/finger_touched";
  client->subscribe(touched);
  victim.sim().press("mallory-thumb");
  const json answer = ask(*client, victim, "identify-after", json{{"command", "identify_once"}});
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer["result"]["kind"], "unidentified") << answer.dump();
  EXPECT_TRUE(client->wait_for(touched, 5s));

  EXPECT_EQ(victim.sim().count(protocol::DeviceCommand::DeleteAll), 0u);
  for (const char* needle : {"intruder", "topic=/whorlnode/delete/all", "topic=/whorlnode/enable"})
    EXPECT_EQ(lines_with(*victim.service(), needle), 0u) << needle << "\n" << victim.service()->output();
  EXPECT_EQ(outside(*intruder, "site/door-1/"), std::vector<std::string>{});
  // The forged state never took the place of the bridge's own.
  EXPECT_TRUE(site.wait_bridge_state("door-2", "1", 2s)) << site.central().log();
}

TEST_F(SiteBridgeE2E, BridgeStateIsRetainedOneWhileUpAndZeroOnceTheDoorsBrokerIsGone) {
  BridgedSite site{{.start_services = false}};
  // What a display (or `whorlnode-ctl doors`) reads on subscribing: the
  // retained state of every door.
  auto states_now = [&site](const std::string& id) {
    auto display = site.client(BridgedSite::kDisplay, id);
    display->subscribe("site/+/bridge/state");
    display->wait_count(2, 5s);
    std::map<std::string, std::string> states;
    for (const auto& m : display->messages()) {
      EXPECT_TRUE(m.retained) << m.topic;
      states[m.topic] = m.payload;
    }
    return states;
  };
  EXPECT_EQ(states_now("display-before"),
            (std::map<std::string, std::string>{{"site/door-1/bridge/state", "1"}, {"site/door-2/bridge/state", "1"}}));

  site.door("door-2").local().broker().kill();
  EXPECT_TRUE(site.wait_bridge_state("door-2", "0", 10s)) << site.central().log();
  EXPECT_EQ(states_now("display-after"),
            (std::map<std::string, std::string>{{"site/door-1/bridge/state", "1"}, {"site/door-2/bridge/state", "0"}}));
}

// The operator's client against the real site: a command to one door, and
// the listing, before and after a door's broker is gone.
TEST_F(SiteBridgeE2E, TheClientReachesADoorAndListsTheSite) {
  BridgedSite site;
  auto ctl = [&site](std::vector<std::string> args) {
    std::vector<std::string> argv = {binary_dir() + "/whorlnode-ctl", "--port", std::to_string(site.port()), "--tls",
                                     "--cafile", site.ca_file(), "--username", BridgedSite::kController,
                                     "--password-file", site.password_file(BridgedSite::kController)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(std::move(argv));
  };

  const auto status = ctl({"--door", "door-2", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(json::parse(status.output)["result"]["broker"]["client_id"], "corva-whorlnode-door-2");

  const auto listed = ctl({"doors", "--timeout", "5"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_TRUE(listed.output.starts_with("door-1  up    reader " + site.door("door-1").sim().device_path() + " idle"))
      << listed.output;
  EXPECT_NE(listed.output.find("\ndoor-2  up    reader " + site.door("door-2").sim().device_path() + " idle"),
            std::string::npos)
      << listed.output;

  // A door whose service stopped: its broker still bridges, nobody answers.
  site.door("door-1").stop_service();
  site.door("door-2").local().broker().kill();
  ASSERT_TRUE(site.wait_bridge_state("door-2", "0", 10s)) << site.central().log();
  const auto start = std::chrono::steady_clock::now();
  const auto later = ctl({"doors", "--timeout", "2"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(later.status, 0) << later.output;
  EXPECT_EQ(later.output,
            "door-1  up    its broker is connected, but the service did not answer within 2 s\n"
            "door-2  down  the door's broker is not connected to the site\n");
  // The time-out, plus what a TLS connection of the client costs.
  EXPECT_LT(took, 6s);
}

}  // namespace
