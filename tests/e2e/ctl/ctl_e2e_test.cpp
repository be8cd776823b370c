// whorlnode-ctl as an operator runs it: the built client against the built
// service, real mosquitto, real PouchDB Server and the reader simulator.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "reader-sim/simulator.hpp"
#include "support/encoding.hpp"
#include "support/service_world.hpp"
#include "support/test_helpers.hpp"

using namespace std::chrono_literals;
using namespace whorlnode;
using namespace whorlnode::testing;
using nlohmann::json;

namespace {

struct CtlResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr std::string_view kWatcherSyncStarted = "template watcher: changes detected, triggering sync";
constexpr std::string_view kWatcherSyncComplete = "template watcher: sync complete";

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class CtlE2E : public ::testing::Test, protected ServiceWorld {
 protected:
  std::unique_ptr<ServiceProcess> service;
  int runs = 0;

  CtlE2E() : ServiceWorld({.tag = "ctl-e2e"}) { add_user("alice", {.name = "Alice"}); }
  void TearDown() override { service.reset(); }

  void start_service() { service = start_serving(env()); }

  static std::string ctl_path() { return binary_dir() + "/whorlnode-ctl"; }

  // The client against this test's broker; standard output, standard error
  // and the exit status apart. `input` is its standard input.
  CtlResult ctl(std::vector<std::string> args, const std::string& input = {}, bool with_port = true) {
    const auto tag = work_dir / ("ctl-" + std::to_string(++runs));
    std::ofstream(tag.string() + ".in") << input;
    ChildProcess::Options options;
    options.argv = {"/bin/sh", "-c", R"(exec "$0" "$@" <"$CTL_IN" 2>"$CTL_ERR")", ctl_path()};
    if (with_port) {
      options.argv.push_back("--port");
      options.argv.push_back(std::to_string(broker.port()));
    }
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"CTL_IN", tag.string() + ".in"}, {"CTL_ERR", tag.string() + ".err"}};
    options.log_path = tag.string() + ".out";
    ChildProcess process(std::move(options));
    CtlResult r;
    auto status = process.wait(90s);
    r.status = status ? *status : -1;
    r.out = process.output();
    r.err = read_file(tag.string() + ".err");
    return r;
  }

  // A long-running client (enroll, events) with its output in one stream.
  std::unique_ptr<ChildProcess> spawn_ctl(std::vector<std::string> args) {
    ChildProcess::Options options;
    options.argv = {ctl_path(), "--port", std::to_string(broker.port())};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(std::move(options));
  }
};

TEST_F(CtlE2E, AnswersAndExitStatuses) {
  start_service();

  auto pong = ctl({"ping"});
  EXPECT_EQ(pong.status, 0) << pong.err;
  EXPECT_EQ(pong.out, "pong\n");
  EXPECT_EQ(pong.err, "");

  // The status, in both forms; the version is the binary's own.
  ServiceProcess version_only({}, work_dir.string(), {"--version"});
  ASSERT_TRUE(version_only.wait_exit(10s));
  const std::string version = version_only.output().substr(std::string("corva-whorlnode ").size());
  auto status = ctl({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto result = json::parse(status.out)["result"];
  EXPECT_EQ(result["version"].get<std::string>() + "\n", version);
  EXPECT_EQ(result["mode"], "normal");
  EXPECT_EQ(result["reader"], (json{{"path", sim.device_path()}, {"baud", sim.baud()}}));
  EXPECT_EQ(result["slots"], (json{{"recorded", 0}, {"capacity", 3000}}));
  EXPECT_EQ(result["broker"]["connected"], true);
  EXPECT_EQ(result["broker"]["client_id"], "whorlnode-ctl-e2e-" + enroll_db);
  EXPECT_EQ(result["session"], "none");
  auto human = ctl({"status"});
  ASSERT_EQ(human.status, 0) << human.err;
  auto lines = lines_of(human.out);
  ASSERT_EQ(lines.size(), 8u) << human.out;
  EXPECT_EQ(lines[7], "trail      off");
  EXPECT_TRUE(lines[0].starts_with("corva-whorlnode " + version.substr(0, version.size() - 1) + ", up ")) << lines[0];
  EXPECT_EQ(lines[1], "reader     " + sim.device_path() + " at " + std::to_string(sim.baud()) + " baud, idle");
  EXPECT_EQ(lines[2], "slots      0 of 3000 recorded");

  // An error reply: code and message on standard error, status 1.
  auto unknown = ctl({"enroll", "nobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(unknown.err.starts_with("whorlnode-ctl: resolve-error: resolve: ")) << unknown.err;

  // delete --all asks first; anything but yes deletes nothing and says so.
  auto declined = ctl({"delete", "--all"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_NE(declined.err.find("[y/N] whorlnode-ctl: not confirmed; nothing deleted"), std::string::npos) << declined.err;

  // Usage mistakes and no answer are status 2.
  auto usage = ctl({"pong"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "whorlnode-ctl: unknown command 'pong' (see whorlnode-ctl --help)\n");
  MosquittoBroker empty_broker;  // nobody serves requests here
  auto silent = ctl({"--port", std::to_string(empty_broker.port()), "--timeout", "1", "ping"}, {}, false);
  EXPECT_EQ(silent.status, 2);
  EXPECT_EQ(silent.err, "whorlnode-ctl: no answer from corva-whorlnode within 1 s\n");
  auto unreachable = ctl({"--port", std::to_string(free_tcp_port()), "--timeout", "2", "ping"}, {}, false);
  EXPECT_EQ(unreachable.status, 2);
  EXPECT_TRUE(unreachable.err.starts_with("whorlnode-ctl: cannot reach the MQTT broker at 127.0.0.1:")) << unreachable.err;
}

TEST_F(CtlE2E, EnrollmentGuidedByTheSimulatedFingerThenIdentifyVerifyDeleteAndSync) {
  start_service();
  // The reader finds the second capture too poor once: a retry with its reason.
  sim.nack_next(protocol::DeviceCommand::Enroll2, protocol::NackCode{protocol::NackCode::Kind::BadFinger, 0});

  // The template watcher's syncs so far (its start may have had one).
  const auto watcher_syncs_before = count_of(service->output(), kWatcherSyncComplete);

  // A person at the reader who does what the client says, line by line.
  auto enroll = spawn_ctl({"enroll", "alice"});
  std::size_t acted = 0;
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (enroll->running() && std::chrono::steady_clock::now() < deadline) {
    seen = lines_of(enroll->output());
    for (; acted < seen.size(); ++acted) {
      if (seen[acted].starts_with("place finger")) sim.press("alice-index");
      if (seen[acted] == "lift finger") sim.lift();
    }
    std::this_thread::sleep_for(20ms);
  }
  auto status = enroll->wait(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << enroll->output();
  EXPECT_EQ(lines_of(enroll->output()), (std::vector<std::string>{
                                            "place finger (1/3)",
                                            "accepted (1/3)",
                                            "lift finger",
                                            "place finger (2/3)",
                                            "retrying (2/3): bad-finger",
                                            "lift finger",
                                            "place finger (2/3)",
                                            "accepted (2/3)",
                                            "lift finger",
                                            "place finger (3/3)",
                                            "accepted (3/3)",
                                            "enrolled at slot 0",
                                        }));
  const auto alice = reader_sim::Simulator::template_for("alice-index");
  EXPECT_EQ(sim.slot(0), alice);

  // The finger is still on the sensor.
  auto identified = ctl({"identify"});
  EXPECT_EQ(identified.status, 0) << identified.err;
  EXPECT_EQ(identified.out, "place finger\nfinger touched\nidentified alice at slot 0\n");
  auto verified = ctl({"verify", "alice"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(lines_of(verified.out).back(), "verified");
  auto tpl = ctl({"template", "--slot", "0"});
  EXPECT_EQ(tpl.status, 0) << tpl.err;
  EXPECT_EQ(tpl.out, support::base64_encode(alice) + "\n");

  sim.press("mallory-thumb");
  auto rejected = ctl({"verify", "alice"});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(rejected.err, "whorlnode-ctl: verify-failed: 1:1 verify did not match the stored template\n");
  sim.lift();

  // The enrollment's shared copy reaches the template feed, whose sync of
  // alice follows a few seconds later. Waited for to its end, not only its
  // plan, so that nothing of it runs beside the delete and the client's own
  // sync below.
  // A line from before the enrollment does not count: that sync would still
  // run, and could end after the client's own and be the status's last.
  // Nothing is left pending once every sync it started has ended.
  ASSERT_TRUE(poll_until(
      [&] {
        const auto out = service->output();
        const auto completed = count_of(out, kWatcherSyncComplete);
        return completed > watcher_syncs_before && completed == count_of(out, kWatcherSyncStarted);
      },
      20s))
      << service->output();

  // Confirmed on standard input, the reader and the enrollments are cleared.
  // A reset: the reader then takes the fleet's state again by itself, a
  // second later, and the templates database still holds alice's copy.
  auto deleted = ctl({"delete", "--all"}, "yes\n");
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "done\n");
  EXPECT_EQ(sim.count(protocol::DeviceCommand::DeleteAll), 1U);
  // An answer that does not come in time is no sync yet, not an exception.
  const auto sync_status = [&] {
    auto answer = json::parse(ctl({"status", "--json"}).out, nullptr, false);
    return answer.is_discarded() ? json{} : answer["result"]["sync"];
  };
  ASSERT_TRUE(poll_until(
      [&] {
        if (sim.slot(0) != alice) return false;
        const auto sync = sync_status();
        return sync["running"] == false && sync["last"]["total"] == 1;
      },
      20s))
      << service->output();
  EXPECT_NE(service->output().find("sync: the reader was reset; taking the fleet's state again"), std::string::npos);

  // A sync asked for by hand afterwards finds nothing left to do.
  auto synced = ctl({"sync"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(synced.out, "sync complete: 0 templates, 0 failed\n") << service->output();
  EXPECT_EQ(sim.slot(0), alice);
  auto last = sync_status()["last"];
  EXPECT_EQ(last["ok"], true);
  EXPECT_EQ(last["total"], 0);
}

TEST_F(CtlE2E, EventsAreFollowedWithTimeStampsUntilInterrupted) {
  start_service();
  auto human = spawn_ctl({"events"});
  auto machine = spawn_ctl({"events", "--json"});
  // The followers subscribe on their own time: touch until both have seen it.
  sim.press("nobody-thumb");
  bool both = false;
  for (int i = 0; i < 10 && !both; ++i) {
    auto answer = ctl({"identify"});
    ASSERT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(lines_of(answer.out).back(), "unidentified");
    both = human->output().find(" unidentified") != std::string::npos &&
           machine->output().find("\"event\":\"unidentified\"") != std::string::npos;
  }
  ASSERT_TRUE(both) << human->output() << machine->output();

  human->signal(SIGINT);
  machine->signal(SIGTERM);
  EXPECT_EQ(human->wait(5s), 0);
  EXPECT_EQ(machine->wait(5s), 0);

  const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (finger_touched|unidentified))");
  auto lines = lines_of(human->output());
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  for (const auto& line : lines_of(machine->output())) {
    auto event = json::parse(line);
    EXPECT_TRUE(event["event"] == "finger_touched" || event["event"] == "unidentified") << line;
    EXPECT_EQ(event["payload"], json::object()) << line;
    EXPECT_TRUE(event["time"].get<std::string>().ends_with("Z")) << line;
  }
}

}  // namespace
