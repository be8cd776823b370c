// The fleet converges: two built services, each with its own reader, broker,
// enrollment database and CouchDB fault proxy, share the users and templates
// databases. A seeded random run of fleet operations (enroll, re-enroll,
// delete here, delete all, users disabled and re-enabled, templates disabled,
// deleted, changed or rewritten in the legacy form) with faults between them
// (CouchDB answering 500 to a share of requests for a while, a dropped feed
// poll, a service killed and started again), then quiet: each reader must
// hold exactly what a full sync from the store gives it, with no template of
// a revoked person left on it, and no full sync ever runs.
//
// WHORLNODE_CONVERGENCE_SEEDS (e.g. "17" or "1-40") picks the seeds; a seed
// that failed replays the same operations and faults. scripts/convergence
// runs a longer series.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "support/couch_fault_proxy.hpp"
#include "support/encoding.hpp"
#include "support/mosquitto_client.hpp"
#include "support/person_at_reader.hpp"
#include "support/service_world.hpp"

using namespace std::chrono_literals;
using namespace whorlnode;
using namespace whorlnode::testing;
using nlohmann::json;

namespace {

const std::vector<std::string> kPeople = {"ann", "ben", "cai", "dee", "eli", "fay"};

std::vector<std::uint32_t> seeds_to_run() {
  const char* given = std::getenv("WHORLNODE_CONVERGENCE_SEEDS");
  if (given == nullptr || *given == '\0') return {1, 2, 3, 4};
  const std::string text(given);
  const auto dash = text.find('-');
  const auto first = static_cast<std::uint32_t>(std::stoul(text.substr(0, dash)));
  const auto last = dash == std::string::npos ? first : static_cast<std::uint32_t>(std::stoul(text.substr(dash + 1)));
  std::vector<std::uint32_t> out;
  for (auto s = first; s <= last; ++s) out.push_back(s);
  return out;
}

// One reader of the fleet: its world (broker, simulator, enrollment
// database), the proxy its service reaches CouchDB through, the service.
struct Door {
  std::unique_ptr<ServiceWorld> world;
  std::unique_ptr<CouchFaultProxy> proxy;
  std::unique_ptr<ServiceProcess> service;
  // 500 to every request whose number (from now) falls in the share.
  std::shared_ptr<std::atomic<unsigned>> faulty = std::make_shared<std::atomic<unsigned>>(0);
  std::shared_ptr<std::atomic<std::size_t>> counter = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<bool>> drop_next_feed_poll = std::make_shared<std::atomic<bool>>(false);

  ServiceEnv env() const {
    auto vars = world->env();
    vars.set(app::env::kCouchDbUrl, proxy->url()).set(app::env::kFullSyncInterval, "0");
    return vars;
  }
  void arm() {
    proxy->set_hook([faulty = faulty, counter = counter, drop = drop_next_feed_poll](const PeerRequest& request) {
      HookedRequest decision;
      if (request.line().find("/_changes?") != std::string::npos && drop->exchange(false)) {
        decision.forward = false;
        return decision;
      }
      const unsigned share = faulty->load();
      const std::size_t n = (*counter)++;
      if (share != 0 && (n * 7919 + 13) % 100 < share) decision.status = 500;
      return decision;
    });
  }
  // A supervisor's job: a service that ended (a start-up refused by CouchDB
  // while it failed) is started again.
  void keep_running() {
    if (service && service->process().running()) return;
    service = world->start(env());
  }
  void kill() {
    if (!service) return;
    service->process().signal(SIGKILL);
    service->wait_exit(10s);
    service.reset();
  }
};

class ConvergenceProperty : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  PouchDbServer& couch = PouchDbServer::shared();
  std::vector<Door> doors;
  std::map<std::string, int> fingers;  // the latest finger number of each person
  std::shared_ptr<std::atomic<unsigned>> lingering;  // a fault left on for one more operation

  void build() {
    doors.clear();
    for (const char* tag : {"conv-a", "conv-b"}) {
      Door door;
      door.world = std::make_unique<ServiceWorld>(
          ServiceWorldOptions{.tag = tag, .log_filter = "corva_whorlnode=info,whorlnode=info"});
      door.proxy = std::make_unique<CouchFaultProxy>(door.world->couch.url());
      doors.push_back(std::move(door));
    }
    // The second reader shares the first one's users and templates databases.
    doors[1].world->users_db = doors[0].world->users_db;
    doors[1].world->templates_db = doors[0].world->templates_db;
    auto& first = *doors[0].world;
    for (const auto& person : kPeople) first.add_user(person, {.name = person, .enabled = true});
    couch.create_db(first.templates_db);
    // ann and ben enrolled on both readers.
    fingers = {};
    for (std::size_t i = 0; i < 2; ++i) {
      couch.put_doc(first.templates_db, template_doc(kPeople[i], finger_template(kPeople[i])));
      fingers[kPeople[i]] = 0;
    }
    for (auto& door : doors) {
      couch.create_db(door.world->enroll_db);
      couch.put_docs(door.world->enroll_db, {enrollment_doc(kPeople[0], 0), enrollment_doc(kPeople[1], 1)});
      door.world->sim.set_slot(0, finger_template(kPeople[0]));
      door.world->sim.set_slot(1, finger_template(kPeople[1]));
      door.arm();
      door.service = door.world->start_serving(door.env());
    }
  }

  static std::string finger_name(const std::string& person, int n) { return fmt::format("{}-finger-{}", person, n); }
  Bytes finger_template(const std::string& person) {
    return reader_sim::Simulator::template_for(finger_name(person, fingers[person]));
  }

  json ask(Door& door, const json& request, const std::string& id, std::chrono::seconds wait = 40s) {
    MqttTestClient client(door.world->broker.port(), "conv-asker-" + id);
    client.subscribe("/whorlnode/v2/reply/" + id);
    client.publish("/whorlnode/v2/request/" + id, request.dump());
    auto reply = client.wait_for("/whorlnode/v2/reply/" + id, wait);
    return reply ? json::parse(reply->payload) : json{{"ok", false}, {"error", "no reply"}};
  }

  void update_doc(const std::string& db, const std::string& id, const std::function<void(json&)>& change) {
    auto doc = couch.get_doc(db, id);
    if (!doc) return;
    change(*doc);
    couch.put_doc(db, *doc);
  }

  // One random operation or fault; its description goes to the trace.
  std::string step(std::mt19937& random, int index) {
    const std::string& templates = doors[0].world->templates_db;
    const std::string& users = doors[0].world->users_db;
    const std::string person = kPeople[random() % kPeople.size()];
    Door& door = doors[random() % doors.size()];
    const std::string id = fmt::format("r{}", index);
    switch (random() % 11) {
      case 0:
      case 1: {  // enroll (or enroll again) with a new finger
        door.keep_running();
        if (!door.service->wait_serving(20s)) return "enroll: service not serving";
        const int n = fingers.contains(person) ? fingers[person] + 1 : 0;
        PersonAtReader at_reader(door.world->broker.port(), door.world->sim, finger_name(person, n));
        auto reply = ask(door, json{{"command", "enroll_user"}, {"user_id", person}}, id);
        door.world->sim.lift();
        if (reply.value("ok", false)) fingers[person] = n;
        return fmt::format("enroll {} on {}: {}", person, door.world->client_id(), reply.dump());
      }
      case 2: {
        door.keep_running();
        auto reply = ask(door, json{{"command", "delete_by_user"}, {"user_id", person}}, id, 10s);
        return fmt::format("delete {} on {}: {}", person, door.world->client_id(), reply.dump());
      }
      case 3: {
        if (random() % 3 != 0) return "no delete_all this time";
        door.keep_running();
        auto reply = ask(door, json{{"command", "delete_all"}}, id, 10s);
        return fmt::format("delete_all on {}: {}", door.world->client_id(), reply.dump());
      }
      case 4:
        update_doc(users, person, [](json& d) { d["enabled"] = false; });
        return "user disabled: " + person;
      case 5:
        update_doc(users, person, [](json& d) { d["enabled"] = true; });
        return "user enabled: " + person;
      case 6:
        update_doc(templates, person, [&](json& d) { d["enabled"] = random() % 2 == 0; });
        return "template switched: " + person;
      case 7: {
        auto doc = couch.get_doc(templates, person);
        if (!doc) return "no template to delete: " + person;
        couch.raw("DELETE", "/" + templates + "/" + person + "?rev=" + (*doc)["_rev"].get<std::string>());
        return "template deleted: " + person;
      }
      case 8: {  // changed in the store (another reader's capture), maybe in the legacy form
        fingers[person] = fingers.contains(person) ? fingers[person] + 1 : 0;
        const bool legacy = random() % 2 == 0;
        const Bytes bytes = finger_template(person);
        auto doc = couch.get_doc(templates, person).value_or(json{{"_id", person}});
        doc["template"] = support::base64_encode(bytes);
        if (legacy)
          doc.erase("format");
        else
          doc["format"] = "raw";
        doc["enabled"] = true;
        couch.put_doc(templates, doc);
        return fmt::format("template changed{}: {}", legacy ? " (legacy form)" : "", person);
      }
      case 9: {  // CouchDB failing a share of requests for a while, maybe through the next operation
        const unsigned share = 20 + random() % 60;
        door.faulty->store(share);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 3000));
        if (random() % 2 == 0) {
          lingering = door.faulty;
          return fmt::format("{}% of requests fail on {}, through the next operation", share,
                             door.world->client_id());
        }
        door.faulty->store(0);
        return fmt::format("{}% of requests failed for a while on {}", share, door.world->client_id());
      }
      default: {
        if (random() % 2 == 0) {
          door.drop_next_feed_poll->store(true);
          return "a feed poll dropped on " + door.world->client_id();
        }
        door.kill();
        door.keep_running();
        return "killed and started again: " + door.world->client_id();
      }
    }
  }

  // What a full sync from the store gives this reader: every person with an
  // enabled, readable template who is enabled in the users database and not
  // deleted on this reader, each with that template.
  std::map<std::string, Bytes> expected(const Door& door) {
    std::map<std::string, Bytes> out;
    std::set<std::string> revoked;
    for (const auto& doc : couch.all_docs(door.world->enroll_db))
      if (doc.value("type", "") == "revoked") revoked.insert(doc["_id"].get<std::string>());
    for (const auto& doc : couch.all_docs(doors[0].world->templates_db)) {
      const std::string id = doc["_id"];
      if (!doc.value("enabled", true) || revoked.contains(id)) continue;
      auto user = couch.get_doc(doors[0].world->users_db, id);
      if (!user || !user->value("enabled", true)) continue;
      auto bytes = support::base64_decode(doc["template"].get<std::string>());
      if (bytes && bytes->size() == kTemplateLen) out[id] = *bytes;
    }
    return out;
  }

  // What the reader and its records hold: person -> the template in the
  // person's recorded slot, plus "<orphan N>" for a slot nobody is recorded at.
  std::map<std::string, Bytes> held(const Door& door) {
    std::map<std::string, Bytes> out;
    std::set<SlotPosition> recorded;
    for (const auto& doc : couch.all_docs(door.world->enroll_db)) {
      if (!doc.contains("n")) continue;
      const auto slot = static_cast<SlotPosition>(doc["n"].get<int>());
      recorded.insert(slot);
      out[doc["_id"].get<std::string>()] = door.world->sim.slot(slot).value_or(Bytes{});
    }
    for (SlotPosition slot = 0; slot < 16; ++slot)
      if (!recorded.contains(slot) && door.world->sim.slot(slot)) out[fmt::format("<orphan {}>", slot)] = {};
    return out;
  }

  static std::string show(const std::map<std::string, Bytes>& state) {
    std::string out;
    for (const auto& [who, bytes] : state) {
      std::string finger = "empty";
      for (const auto& person : kPeople)
        for (int n = 0; n < 40; ++n)
          if (bytes == reader_sim::Simulator::template_for(finger_name(person, n))) finger = finger_name(person, n);
      out += who + "=" + finger + " ";
    }
    return out;
  }
};

// Each seed is a test of its own, so that the suite runs them beside others.
TEST_P(ConvergenceProperty, EveryReaderReachesTheFullSyncStateAfterTheLastFault) {
  const std::uint32_t seed = GetParam();
  SCOPED_TRACE(fmt::format("seed {} (replay: WHORLNODE_CONVERGENCE_SEEDS={})", seed, seed));
  build();
  std::mt19937 random(seed);
  std::vector<std::string> trace;
  for (int i = 0; i < 10; ++i) {
    auto ending = std::exchange(lingering, nullptr);
    trace.push_back(step(random, i));
    if (ending) ending->store(0);
  }

  // Quiet: no more faults; a supervisor starts what has stopped.
  for (auto& door : doors) {
    door.faulty->store(0);
    door.drop_next_feed_poll->store(false);
    door.keep_running();
  }
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  bool converged = false;
  while (!converged && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    converged = std::all_of(doors.begin(), doors.end(), [&](const Door& d) { return held(d) == expected(d); });
  }
  std::string story;
  for (const auto& line : trace) story += "  " + line + "\n";
  for (auto& door : doors) {
    EXPECT_EQ(show(held(door)), show(expected(door)))
        << door.world->client_id() << " after:\n" << story
        << (door.service ? door.service->output().substr(door.service->output().size() > 6000
                                                              ? door.service->output().size() - 6000
                                                              : 0)
                         : std::string());
  }
  for (auto& door : doors) door.kill();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConvergenceProperty, ::testing::ValuesIn(seeds_to_run()),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

}  // namespace
