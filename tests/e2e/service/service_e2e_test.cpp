// The built binary against real mosquitto, real PouchDB Server and the reader
// simulator, spoken to only through MQTT, CouchDB and the simulator.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "reader-sim/simulator.hpp"
#include "support/couch_fault_proxy.hpp"
#include "support/encoding.hpp"
#include "support/http_peer.hpp"
#include "support/mosquitto_client.hpp"
#include "support/person_at_reader.hpp"
#include "support/service_world.hpp"

using namespace std::chrono_literals;
using namespace whorlnode;
using namespace whorlnode::testing;
using nlohmann::json;

namespace {

// Each test runs the built service as a process of its own and judges it from outside, by its log
// lines, its exit status, the MQTT messages it sends, the documents in CouchDB and the slots of
// the simulated reader. A test takes the variables from env(), changes what it is about, and uses
// start_serving when the service should come up or start when it should fail. Tests that send
// requests subscribe to the reply topics first and then go through ask. Databases that need
// content are seeded before the start, so that the start-up reconcile sees it.
class ServiceE2E : public ::testing::Test, protected ServiceWorld {
 protected:
  // The tests look log lines up by their text. A filter that dropped them would fail the checks
  // for a line, and would let the checks for a line's absence pass without proving anything.
  ServiceE2E() : ServiceWorld({.tag = "e2e", .log_filter = "corva_whorlnode=info,whorlnode=info"}) {}

  // Sends a v2 request and waits for its reply.
  json ask(MqttTestClient& client, const std::string& id, const json& request,
           std::chrono::milliseconds timeout = 20s) {
    // The id is the last level of both topics and pairs a reply with its request. Nothing here
    // subscribes, so the caller must already follow the reply topic, and each request needs an id
    // of its own because the client keeps earlier messages.
    client.publish("/whorlnode/v2/request/" + id, request.dump());
    auto reply = client.wait_for("/whorlnode/v2/reply/" + id, timeout);
    // An ASSERT macro returns without a value and cannot be used in a function that returns json.
    // The failure is recorded instead and the caller goes on with a null value, in which a key
    // looked up with [] is null too, so its comparisons fail.
    if (!reply) {
      ADD_FAILURE() << "no reply to " << request.dump();
      return json();
    }
    return json::parse(reply->payload);
  }
};

// Strips the prefix of each log line so that messages can be compared whole. Only the first ": "
// from index 24 on is cut at: a line going on there with "ERROR corva_whorlnode: fatal error"
// gives "fatal error", and a later ": " inside the message stays.
std::vector<std::string> messages_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Starting at 24 passes over any ": " nearer the beginning of the line. For a line shorter
    // than that, find returns npos and the line is kept as it is.
    auto colon = line.find(": ", 24);
    out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return out;
}

}  // namespace

TEST_F(ServiceE2E, StartsInOrderServesAndStopsCleanlyOnInterrupt) {
  auto service = start_serving(env());
  auto lines = service->lines();
  std::vector<std::string> expected_order = {
      "starting corva-whorlnode",   "CouchDB storage connected", "using env-pinned serial config, skipping detection",
      "corva_whorlnode: serial device", "silent read-retry budget",  "dispatcher started",
      "template watcher started",   kServingLine};
  int at = -1;
  for (const auto& needle : expected_order) {
    int found = service->find_line(needle, at + 1);
    ASSERT_GT(found, at) << needle << " out of order in:\n" << service->output();
    at = found;
  }
  EXPECT_NE(service->find_line("mode=normal"), -1);

  MqttTestClient client(broker.port(), "e2e-client");
  client.subscribe("/whorlnode/v2/reply/#");
  auto pong = ask(client, "p1", json{{"command", "ping"}});
  // The whole text is compared, so an extra field would fail too. The order of the keys is no
  // matter of chance: nlohmann::json sorts them when it dumps an object.
  EXPECT_EQ(pong.dump(), R"({"ok":true,"result":{"kind":"pong"}})");

  service->process().signal(SIGINT);
  auto status = service->wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // Read only after the exit, when no more lines can follow, so the last two really are the end of
  // the log. The size check below keeps tail.size() - 2 from wrapping around.
  auto tail = messages_of(service->lines());
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "ctrl-c received, shutting down");
  EXPECT_EQ(tail.back(), "shutdown clean");
}

TEST_F(ServiceE2E, VersionAndHelpAnswerWithoutTouchingAnything) {
  HttpPeer couch_peer;  // records any request that would reach CouchDB
  auto vars = env();
  vars.set(app::env::kCouchDbUrl, couch_peer.url());
  vars.set(app::env::kMqttPort, "not a port");  // read at start-up, it would end the process with status 1
  struct Case {
    std::string arg;
    int status;
    std::string first_line_start;
  };
  // The unknown argument ends with status 1, as the bad port would. Only its first line shows that
  // the argument was refused before the port was read.
  for (const Case& c : {Case{"--version", 0, "corva-whorlnode "},
                        Case{"--help", 0, "usage: corva-whorlnode [--help | --version]"},
                        Case{"--serve", 1, "corva-whorlnode: unexpected argument '--serve'"}}) {
    ServiceProcess service(vars, work_dir.string(), {c.arg});
    auto status = service.wait_exit(10s);
    ASSERT_TRUE(status) << c.arg;
    EXPECT_EQ(*status, c.status) << c.arg;
    auto lines = service.lines();
    ASSERT_FALSE(lines.empty()) << c.arg;
    EXPECT_TRUE(lines[0].starts_with(c.first_line_start)) << lines[0];
    EXPECT_EQ(service.find_line("starting corva-whorlnode"), -1) << c.arg;
    // The help text may run over several lines. The other two answers must be a single line, with
    // no log output around it.
    if (c.arg != "--help") {
      EXPECT_EQ(lines.size(), 1u) << service.output();
    }
  }
  EXPECT_TRUE(couch_peer.requests().empty());
}

TEST_F(ServiceE2E, BadMqttPortFailsBeforeCouchDbIsContacted) {
  HttpPeer couch_peer;  // records any request that would reach CouchDB
  auto vars = env();
  // The value begins with digits on purpose: a parser that stops at the first bad character would
  // accept it as 18.
  vars.set(app::env::kMqttPort, "18x3");
  vars.set(app::env::kCouchDbUrl, couch_peer.url());
  auto service = start(vars);
  auto status = service->wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // The port is refused before the service announces its start, so this line must be missing
  // although the fatal error is logged.
  EXPECT_EQ(service->find_line("starting corva-whorlnode"), -1);
  auto lines = service->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("fatal error error=\"WHORLNODE_MQTT_PORT must be parseable\""), std::string::npos)
      << lines.back();
  EXPECT_TRUE(couch_peer.requests().empty());
}

// A log filter that does not parse stops the service instead of logging
// something the operator did not ask for.
TEST_F(ServiceE2E, BadLogFilterFailsBeforeAnythingElse) {
  HttpPeer couch_peer;
  auto vars = env();
  vars.set(app::env::kLog, "whorlnode=loud");
  vars.set(app::env::kCouchDbUrl, couch_peer.url());
  auto service = start(vars);
  auto status = service->wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto lines = service->lines();
  // Exactly one line: the error is still logged although the filter itself was refused, and
  // nothing comes before it.
  ASSERT_EQ(lines.size(), 1u) << service->output();
  EXPECT_NE(lines.back().find("ERROR corva_whorlnode: fatal error error=\"WHORLNODE_LOG must be parseable\""),
            std::string::npos)
      << lines.back();
  EXPECT_TRUE(couch_peer.requests().empty());
}

TEST_F(ServiceE2E, UnknownModeFailsAfterStorageConnected) {
  auto vars = env();
  // Differs from the accepted "normal" only in its capital letter, so mode names are matched by
  // case.
  vars.set(app::env::kMode, "Normal");
  auto service = start(vars);
  auto status = service->wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(service->find_line("mode=Normal"), -1);
  int connected = service->find_line("CouchDB storage connected");
  int fatal = service->find_line("unknown WHORLNODE_MODE: Normal (expected 'normal' or 'vord')");
  EXPECT_NE(connected, -1);
  // A missing line is reported as -1. With connected known to be found, a greater index proves
  // both that the fatal line exists and that it came later.
  EXPECT_GT(fatal, connected);
  // The storage was really connected: its database exists now.
  EXPECT_EQ(couch.raw("GET", "/" + enroll_db).status, 200);
}

TEST_F(ServiceE2E, VordModeUsesTheCachedContractWithoutTheContainersDatabase) {
  auto cache = work_dir / "cache" / "contract.json";
  // An ofstream creates the file but not its directories.
  std::filesystem::create_directories(cache.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the service starts. Its container_id is the same box-7 that is set as kContainerId below.
  std::ofstream(cache) << R"({"container_id":"box-7","contract":"acme"})";
  auto vars = env();
  vars.set(app::env::kMode, "vord")
      .set(app::env::kContainerId, "box-7")
      .set(app::env::kContainersDb, "containers_nowhere")  // never created: a fetch would fail start-up
      .set(app::env::kCredentialsDb, couch.fresh_db("cred"))
      .set(app::env::kContractCache, cache.string());
  auto service = start_serving(vars);
  EXPECT_NE(service->find_line("contract loaded from cache"), -1);
  int vord = service->find_line("VORD mode: resolver + template store");
  ASSERT_NE(vord, -1);
  EXPECT_NE(service->lines()[vord].find("contract=acme"), std::string::npos);
  EXPECT_EQ(service->find_line("fetching contract from CouchDB"), -1);
  // Still missing after the start, so the service did not create the database on its way either.
  EXPECT_EQ(couch.raw("GET", "/containers_nowhere").status, 404);
}

// libcurl reads a base URL without a scheme ("admin:pw@host:port") as http
// and sends its user-info as credentials: they work, and the password never
// reaches the log, neither while serving nor in the fatal error of a start
// against a server that is gone.
TEST_F(ServiceE2E, SchemelessCouchDbUrlAuthenticatesAndNeverLogsItsPassword) {
  const std::string password = "e2e-Pa55-w0rd";
  // Held in an optional so that the server can be taken away in the middle of the test, while the
  // port and the variables stay the same for the second start.
  std::optional<PouchDbServer> guarded;
  guarded.emplace(PouchDbServer::Options{std::make_pair(std::string("admin"), password)});
  const std::string port = std::to_string(guarded->port());
  // This server is separate from the fixture's couch and starts without the users database, so the
  // test creates it here.
  guarded->create_db(users_db);
  auto vars = env();
  // Debug level lets the most lines through, which makes the search for the password as strict as
  // it can be.
  vars.set(app::env::kCouchDbUrl, "admin:" + password + "@127.0.0.1:" + port)
      .set(app::env::kLog, "corva_whorlnode=debug,whorlnode=debug");
  {
    auto service = start_serving(vars);
    EXPECT_NE(service->find_line("template watcher started (polling http://127.0.0.1:" + port + "/" + templates_db +
                                 "/_changes)"),
              -1)
        << service->output();
    // Only the admin may create databases on this server.
    EXPECT_EQ(guarded->raw("GET", "/" + enroll_db).status, 200);
    EXPECT_EQ(guarded->raw("GET", "/" + templates_db).status, 200);
    service->process().signal(SIGINT);
    // Waits for the end before searching the output, so that lines written during shutdown are
    // covered too.
    ASSERT_TRUE(service->wait_exit(10s));
    EXPECT_EQ(service->output().find(password), std::string::npos) << service->output();
  }
  guarded.reset();
  auto service = start(vars);
  auto status = service->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(service->find_line("fatal error"), -1) << service->output();
  // The address must be named without its user-info. This shows that the password is missing
  // because it was cut out, not because the error left out the URL.
  EXPECT_NE(service->output().find("http://127.0.0.1:" + port + "/"), std::string::npos) << service->output();
  EXPECT_EQ(service->output().find(password), std::string::npos) << service->output();
}

TEST_F(ServiceE2E, DetectionOfAPinnedPathWithoutBaudEndsAt115200) {
  auto vars = env();
  // With no speed given, the service has to find it out from the reader.
  vars.unset(app::env::kSerialBaud);
  auto service = start_serving(vars);
  int serial = service->find_line("corva_whorlnode: serial device ");
  ASSERT_NE(serial, -1);
  EXPECT_NE(service->lines()[serial].find("baud=115200"), std::string::npos) << service->lines()[serial];
  // Asks the simulator as well, so the speed is confirmed at the reader's end and not only claimed
  // by the log.
  EXPECT_EQ(sim.baud(), 115200u);
  EXPECT_NE(service->find_line("baud negotiated"), -1);
}

TEST_F(ServiceE2E, EnrollIdentifyAndVerifyThroughV2WithTheirEvents) {
  add_user("alice", {.name = "Alice"});
  auto service = start_serving(env());
  MqttTestClient client(broker.port(), "e2e-client");
  client.subscribe("/whorlnode/v2/reply/#");
  client.subscribe("/whorlnode/v2/event/#");
  client.subscribe("pcb-control");
  client.subscribe("/whorlnode/identified");
  PersonAtReader alice(broker.port(), sim, "alice-index");

  auto enrolled = ask(client, "e1", json{{"command", "enroll_user"}, {"user_id", "alice"}}, 30s);
  ASSERT_EQ(enrolled["ok"], true) << enrolled.dump();
  EXPECT_EQ(enrolled["result"]["kind"], "enrolled_at");
  // The slot is the service's choice, so it is taken from the reply. The stored record, the
  // identify reply and the legacy message must all name the same one.
  int slot = enrolled["result"]["position"];

  // The guiding events in order: waiting and complete for each of the three steps.
  std::vector<std::string> guide;
  // Read once and without waiting, so each guiding event must have reached the client before the
  // reply to the enrollment did.
  for (const auto& m : client.messages()) {
    if (m.topic == "/whorlnode/v2/event/enroll_waiting") guide.push_back("waiting " + m.payload);
    if (m.topic == "/whorlnode/v2/event/enroll_step_complete") guide.push_back("complete " + m.payload);
  }
  std::vector<std::string> expected_guide = {"waiting {\"step\":1}", "complete {\"step\":1}",
                                             "waiting {\"step\":2}", "complete {\"step\":2}",
                                             "waiting {\"step\":3}", "complete {\"step\":3}"};
  EXPECT_EQ(guide, expected_guide);
  EXPECT_TRUE(client.wait_for("pcb-control", 1s));

  // CouchDB now knows the slot and holds a copy of the template.
  auto doc = couch.get_doc(enroll_db, "alice");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["n"], slot);
  auto tpl = couch.get_doc(templates_db, "alice");
  ASSERT_TRUE(tpl);
  // The simulator derives a template from the name of the finger, so calling template_for again
  // gives the bytes that the stored copy must hold.
  EXPECT_EQ((*tpl)["template"], support::base64_encode(reader_sim::Simulator::template_for("alice-index")));

  sim.press("alice-index");
  auto identified = ask(client, "i1", json{{"command", "identify_once"}});
  // The expected text is parsed and dumped again to bring its keys into sorted order, with
  // position before user_id. Compared as written here, it would never match.
  EXPECT_EQ(identified.dump(), json::parse(R"({"ok":true,"result":{"kind":"identified","user_id":"alice","position":)" +
                                           std::to_string(slot) + "}}")
                                   .dump());
  auto legacy = client.wait_for("/whorlnode/identified", 5s);
  ASSERT_TRUE(legacy);
  auto legacy_doc = json::parse(legacy->payload);
  EXPECT_EQ(legacy_doc["user"]["name"], "Alice");
  EXPECT_EQ(legacy_doc["user"]["position"], slot);
  EXPECT_TRUE(client.wait_for("/whorlnode/v2/event/finger_touched", 1s));

  auto verified = ask(client, "v1", json{{"command", "verify_user"}, {"user_id", "alice"}});
  EXPECT_EQ(verified.dump(), R"({"ok":true,"result":{"kind":"verified"}})");

  // This finger was never enrolled, so checking it against alice must end in an error rather than
  // in a verified result.
  sim.press("mallory-thumb");
  auto rejected = ask(client, "v2", json{{"command", "verify_user"}, {"user_id", "alice"}});
  EXPECT_EQ(rejected["error"]["code"], "verify-failed") << rejected.dump();
}

TEST_F(ServiceE2E, StartupReconcileRestoresAnEmptySlotFromTheTemplateStore) {
  auto bob = reader_sim::Simulator::template_for("bob-thumb");
  couch.create_db(enroll_db);
  couch.create_db(templates_db);
  // Sets up a mismatch: the record puts bob in slot 4 and the store holds his template, while the
  // slot on the reader is empty.
  couch.put_doc(enroll_db, enrollment_doc("bob", 4));
  couch.put_doc(templates_db, template_doc("bob", bob));
  add_user("bob", {.name = "Bob"});
  ASSERT_FALSE(sim.slot(4));

  auto service = start_serving(env());
  EXPECT_TRUE(service->wait_for_line("reconcile: restoring template to chip", 5s));
  // The log line announces the restore, but the template may reach the slot a little later. The
  // slot is polled for up to 100 times 50 ms, about 5 s, and the loop ends as soon as it is
  // filled.
  for (int i = 0; i < 100 && !sim.slot(4); ++i) std::this_thread::sleep_for(50ms);
  // Must be an ASSERT, because the next line dereferences the slot.
  ASSERT_TRUE(sim.slot(4));
  EXPECT_EQ(*sim.slot(4), bob);
}

// A misnamed users database must never read as "every user is gone": the
// start-up reconcile keeps every enrollment, identify refuses by naming the
// database, and the same start with the right name prunes as it always did.
TEST_F(ServiceE2E, AMisnamedUsersDatabaseErasesNothing) {
  seed_enrolled({{"ann", 2}, {"ben", 5}});
  add_user("ann", {.name = "Ann"});
  // Ben is disabled, so a reconcile that can read the users database removes him. That makes him
  // the one to show whether the misnamed start erased anything.
  add_user("ben", {.name = "Ben", .enabled = false});

  auto vars = env();
  vars.set(app::env::kUsersDb, users_db + "-typo");
  {
    auto service = start_serving(vars);
    EXPECT_NE(service->find_line("users database does not exist; users cannot be checked until "
                                 "WHORLNODE_USERS_DB names it"),
              -1)
        << service->output();
    // The checks below that nothing was removed mean something only after the start-up audit has
    // run.
    ASSERT_TRUE(service->wait_for_line(kStartupAuditLine, 10s)) << service->output();
    MqttTestClient client(broker.port(), "e2e-typo");
    client.subscribe("/whorlnode/v2/reply/#");
    sim.press("ann");
    auto reply = ask(client, "t1", json{{"command", "identify_once"}});
    sim.lift();
    // The default is true, so a reply without the field fails the check instead of passing as a
    // refusal.
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"].value("code", ""), "resolve-error") << reply.dump();
    EXPECT_NE(reply["error"].value("message", "").find(users_db + "-typo"), std::string::npos) << reply.dump();
    EXPECT_EQ(service->find_line("sync: user disabled — removing from device"), -1);
    service->process().signal(SIGINT);
    // The first service must be gone before the records and slots are read, so that a late change
    // would show, and before the second one opens the same reader.
    ASSERT_TRUE(service->wait_exit(10s));
  }
  EXPECT_TRUE(couch.get_doc(enroll_db, "ann"));
  EXPECT_TRUE(couch.get_doc(enroll_db, "ben"));
  EXPECT_TRUE(sim.slot(2));
  EXPECT_TRUE(sim.slot(5));

  // Named right, the disabled user is removed as before and the enabled one stays.
  auto service = start_serving(env());
  ASSERT_TRUE(service->wait_for_line(kStartupAuditLine, 10s)) << service->output();
  EXPECT_EQ(service->find_line("users database does not exist"), -1);
  EXPECT_TRUE(couch.get_doc(enroll_db, "ann"));
  EXPECT_FALSE(couch.get_doc(enroll_db, "ben"));
  EXPECT_TRUE(sim.slot(2));
  EXPECT_FALSE(sim.slot(5));
}

// CouchDB goes away while the service runs: every request meanwhile gets a
// clear error, nothing is left half-done once a clean reconcile has run, and
// when CouchDB is back the same requests succeed without a restart; the
// watcher catches up on what changed meanwhile.
TEST_F(ServiceE2E, CouchDbGoingAwayAndComingBack) {
  seed_enrolled({{"ann", 0}, {"ben", 1}});
  for (const char* user : {"ann", "ben"}) add_user(user, {.name = user});
  // Cat and dan are known users without an enrollment. Cat is enrolled at the reader after the
  // outage, while dan arrives only as a template document written during it.
  add_user("cat", {.name = "Cat"});
  add_user("dan", {.name = "Dan"});
  // Only the service goes through the proxy. The test keeps talking to couch directly, which lets
  // it write and read while the service finds CouchDB away.
  CouchFaultProxy proxy(couch.url());
  auto vars = env();
  vars.set(app::env::kCouchDbUrl, proxy.url());
  auto service = start_serving(vars);
  ASSERT_TRUE(service->wait_for_line("template watcher started", 10s)) << service->output();
  MqttTestClient client(broker.port(), "e2e-outage");
  client.subscribe("/whorlnode/v2/reply/#");
  auto code = [](const json& reply) {
    // The placeholder makes a reply without an error differ from every expected code, and it also
    // ends the retry loop below.
    return reply.contains("error") ? reply["error"].value("code", "") : std::string("<none>");
  };
  auto message = [](const json& reply) {
    return reply.contains("error") ? reply["error"].value("message", "") : std::string();
  };

  proxy.set_away(true);
  auto enroll = ask(client, "o1", json{{"command", "enroll_user"}, {"user_id", "cat"}});
  EXPECT_EQ(code(enroll), "resolve-error") << enroll.dump();
  auto removed = ask(client, "o2", json{{"command", "delete_by_user"}, {"user_id", "ben"}});
  EXPECT_EQ(code(removed), "storage-error") << removed.dump();
  sim.press("ann");
  auto verified = ask(client, "o3", json{{"command", "verify_user"}, {"user_id", "ann"}});
  sim.lift();
  EXPECT_EQ(code(verified), "resolve-error") << verified.dump();
  for (const auto& reply : {enroll, removed, verified}) {
    EXPECT_EQ(reply.value("ok", true), false);
    EXPECT_FALSE(message(reply).empty()) << "an error names its cause: " << reply.dump();
  }
  // Changed meanwhile, behind the service's back.
  couch.put_doc(templates_db, template_doc("dan"));

  proxy.set_away(false);
  // The watcher may be syncing the change it just caught up on; a reconcile
  // then waits its turn.
  json reconciled;
  for (int i = 0; i < 20; ++i) {
    // Every attempt has an id of its own, b1-0, b1-1 and so on. With a shared id, the kept reply
    // of an earlier attempt could be taken for the new one.
    reconciled = ask(client, "b1-" + std::to_string(i), json{{"command", "reconcile"}}, 60s);
    if (code(reconciled) != "already-syncing") break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(reconciled.value("ok", false), true) << reconciled.dump();
  // Nothing half-done: every record's slot holds its user's template again.
  for (const auto& doc : couch.all_docs(enroll_db)) {
    const auto slot = static_cast<SlotPosition>(doc.value("n", -1));
    EXPECT_EQ(sim.slot(slot), reader_sim::Simulator::template_for(doc["_id"].get<std::string>())) << doc.dump();
  }
  // The same requests now succeed.
  removed = ask(client, "b2", json{{"command", "delete_by_user"}, {"user_id", "ben"}});
  EXPECT_EQ(removed.value("ok", false), true) << removed.dump();
  sim.press("ann");
  verified = ask(client, "b3", json{{"command", "verify_user"}, {"user_id", "ann"}});
  sim.lift();
  EXPECT_EQ(verified.value("ok", false), true) << verified.dump();
  {
    // The block ends the person's part with the enrollment, so nobody acts at the reader while the
    // test waits for dan.
    PersonAtReader cat(broker.port(), sim, "cat");
    enroll = ask(client, "b4", json{{"command", "enroll_user"}, {"user_id", "cat"}}, 30s);
    EXPECT_EQ(enroll.value("ok", false), true) << enroll.dump();
  }
  // The watcher came back by itself and brought dan's template over.
  bool dan_loaded = false;
  // Waits up to 200 times 100 ms, about 20 s, for the watcher to notice that CouchDB is back. The
  // slot is chosen by the service, so the first eight are searched for dan's template instead of
  // expecting a fixed one.
  for (int i = 0; i < 200 && !dan_loaded; ++i) {
    for (SlotPosition s = 0; s < 8 && !dan_loaded; ++s)
      dan_loaded = sim.slot(s) == reader_sim::Simulator::template_for("dan");
    if (!dan_loaded) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(dan_loaded) << service->output();
}

TEST_F(ServiceE2E, LosingTheBrokerEndsTheServiceWithStatusOne) {
  auto service = start_serving(env());
  broker.kill();
  auto status = service->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto lines = service->lines();
  ASSERT_FALSE(lines.empty());
  // The last line must be the fatal error itself, so nothing may be logged after it.
  EXPECT_NE(lines.back().find("fatal error error=\"MQTT connection error: "), std::string::npos) << lines.back();
}

// Five reader time-outs of 30 s each: this one takes about two and a half minutes.
TEST_F(ServiceE2E, ASilentReaderEndsTheServiceWithStatusOneForARestart) {
  auto service = start_serving(env());
  MqttTestClient client(broker.port(), "e2e-client");
  // Subscribed before the reader falls silent, because the event is sent while the service is
  // going down.
  client.subscribe("/whorlnode/v2/event/fatal");
  sim.set_silent(true);
  // One request for each of the five time-outs that the service counts before it gives up. Replies
  // are not awaited, since the test is only after the end of the process.
  for (int i = 0; i < 5; ++i) client.publish("/whorlnode/v2/request/s" + std::to_string(i), "");
  // Five time-outs of 30 s come to 150 s, which leaves 90 s to spare before this wait gives up.
  auto status = service->wait_exit(240s);
  ASSERT_TRUE(status) << service->output();
  EXPECT_EQ(*status, 1);
  auto lines = service->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("ERROR corva_whorlnode: fatal error error=\"dispatcher declared fatal; triggering restart\""),
            std::string::npos)
      << lines.back();
  EXPECT_NE(service->find_line("device unreachable after 5 consecutive transport errors; declaring fatal"), -1);
  // Subscribers learn why the reader went away before the process is gone.
  auto fatal = client.wait_for("/whorlnode/v2/event/fatal", 5s);
  ASSERT_TRUE(fatal) << service->output();
  EXPECT_EQ(json::parse(fatal->payload).at("reason"), "device unreachable after 5 consecutive transport errors");
}
