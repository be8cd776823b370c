// whorlnode-ctl on a site's central broker, with stand-in doors: the
// listing of every door and a command sent to one of them. (The bridged
// site test runs the same commands against real doors.)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/mosquitto_broker.hpp"
#include "support/process.hpp"
#include "support/secure_site.hpp"
#include "support/stand_in_doors.hpp"
#include "support/test_helpers.hpp"

using namespace std::chrono_literals;
using namespace whorlnode::testing;
using nlohmann::json;

namespace {

class CtlSite : public ::testing::Test {
 protected:
  MosquittoBroker central;
  StandInDoors doors{central.port(),
                     {{"door-1"}, {"door-2"}, {"door-10"}, {"door-4", false, false}, {"door-5", true, false}}};

  // The client against the central broker; its output and exit status, and
  // how long it took.
  struct Run {
    CommandResult result;
    std::chrono::milliseconds took;
  };
  Run ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {binary_dir() + "/whorlnode-ctl", "--port", std::to_string(central.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    auto result = run_command(std::move(argv));
    return {result,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
};

TEST_F(CtlSite, DoorsListsEveryDoorUpOrDownWithoutWaitingLongerThanItsTimeOut) {
  const auto listed = ctl({"doors", "--timeout", "1"});

  ASSERT_EQ(listed.result.status, 0) << listed.result.output;
  const auto lines = lines_of(listed.result.output);
  ASSERT_EQ(lines.size(), 5u) << listed.result.output;
  EXPECT_TRUE(lines[0].starts_with("door-1   up    reader /dev/ttyUSB-door-1 idle, 7 of 3000 slots")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("door-2   up    reader /dev/ttyUSB-door-2 idle")) << lines[1];
  EXPECT_EQ(lines[2], "door-4   down  the door's broker is not connected to the site");
  EXPECT_EQ(lines[3], "door-5   up    its broker is connected, but the service did not answer within 1 s");
  EXPECT_TRUE(lines[4].starts_with("door-10  up    reader /dev/ttyUSB-door-10 idle")) << lines[4];
  // The silent door holds the list for its time-out, not longer; a door
  // that is down is not even asked.
  EXPECT_LT(listed.took, 2500ms);
  auto asked = doors.asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"door-1", "door-10", "door-2", "door-5"}));

  const auto machine = ctl({"doors", "--json", "--timeout", "1"});
  ASSERT_EQ(machine.result.status, 0) << machine.result.output;
  const auto parsed = json::parse(machine.result.output);
  ASSERT_EQ(parsed["doors"].size(), 5u) << machine.result.output;
  EXPECT_EQ(parsed["doors"][0]["door"], "door-1");
  EXPECT_EQ(parsed["doors"][0]["status"]["slots"]["recorded"], 7);
  EXPECT_EQ(parsed["doors"][2], (json{{"door", "door-4"}, {"bridge", "down"}}));
  EXPECT_EQ(parsed["doors"][3], (json{{"door", "door-5"}, {"bridge", "up"}, {"answered", false}}));
}

TEST_F(CtlSite, ACommandGoesToTheNamedDoorOnly) {
  const auto pong = ctl({"--door", "door-10", "ping"});
  EXPECT_EQ(pong.result.status, 0) << pong.result.output;
  EXPECT_EQ(pong.result.output, "pong\n");
  EXPECT_EQ(doors.asked(), std::vector<std::string>{"door-10"});

  const auto silent = ctl({"--door", "door-5", "--timeout", "1", "ping"});
  EXPECT_EQ(silent.result.status, 2) << silent.result.output;
  EXPECT_EQ(silent.result.output, "whorlnode-ctl: no answer from corva-whorlnode within 1 s\n");

  // An empty site says so, and is not an error.
  MosquittoBroker empty;
  std::vector<std::string> argv = {binary_dir() + "/whorlnode-ctl", "--port", std::to_string(empty.port()), "doors"};
  const auto none = run_command(argv);
  EXPECT_EQ(none.status, 0) << none.output;
  EXPECT_TRUE(none.output.starts_with("whorlnode-ctl: no door has a bridge state under site/+/bridge/state"))
      << none.output;
}

}  // namespace
