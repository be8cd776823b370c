// How long `whorlnode-ctl doors` takes to list a site of twenty doors on its
// central broker (target: under 2 s), with every door answering, and with one
// door down and one whose service is silent (the listing then waits out its
// time-out once, not once per door). The doors are stand-ins on a real
// mosquitto: each leaves a retained bridge state and answers status like the
// service; the client is the built binary, run as an operator runs it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/mosquitto_broker.hpp"
#include "support/process.hpp"
#include "support/secure_site.hpp"
#include "support/stand_in_doors.hpp"

using namespace std::chrono_literals;
using namespace whorlnode::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDoors = 20;
constexpr int kRuns = 7;

struct Figures {
  double median_s = 0;
  double worst_s = 0;
  bool all_listed = true;
};

Figures list_site(std::uint16_t port, const std::string& timeout) {
  std::vector<double> took;
  bool all_listed = true;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    auto result = run_command({binary_dir() + "/whorlnode-ctl", "--port", std::to_string(port), "--timeout", timeout,
                               "doors"});
    took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    const auto lines = std::count(result.output.begin(), result.output.end(), '\n');
    if (result.status != 0 || lines != kDoors) {
      all_listed = false;
      std::fprintf(stderr, "run %d: status %d, %ld lines:\n%s\n", run, result.status, static_cast<long>(lines),
                   result.output.c_str());
    }
  }
  std::sort(took.begin(), took.end());
  return {took[took.size() / 2], took.back(), all_listed};
}

}  // namespace

int main() {
  std::printf("site listing: whorlnode-ctl doors, %d doors on one central broker, %d runs each\n", kDoors, kRuns);
  {
    MosquittoBroker central;
    std::vector<StandInDoors::Door> doors;
    for (int i = 1; i <= kDoors; ++i) doors.push_back({"door-" + std::to_string(i)});
    StandInDoors site(central.port(), doors);
    const auto f = list_site(central.port(), "2");
    std::printf("  every door answering: median %.3f s, worst %.3f s (target < 2 s)%s\n", f.median_s, f.worst_s,
                f.all_listed ? "" : " — NOT EVERY DOOR LISTED");
  }
  {
    MosquittoBroker central;
    std::vector<StandInDoors::Door> doors;
    for (int i = 1; i <= kDoors; ++i) doors.push_back({"door-" + std::to_string(i), i != 7, i != 13});
    StandInDoors site(central.port(), doors);
    const auto f = list_site(central.port(), "1");
    std::printf("  door-7 down, door-13 silent, --timeout 1: median %.3f s, worst %.3f s%s\n", f.median_s, f.worst_s,
                f.all_listed ? "" : " — NOT EVERY DOOR LISTED");
  }
  return 0;
}
