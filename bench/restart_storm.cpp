// A fleet restarting together after a power cut: N service instances
// (default 5, or the first argument), each with its own reader simulator
// holding 3,000 templates (emulated 115200-baud line) and its own enrollment
// database, sharing one PouchDB Server with the users and templates
// databases, all started at once with reconcile on start. First one instance
// runs alone, then all N together. Prints each instance's time to
// "startup reconcile: audit complete" and its CouchDB requests, and the ratio
// of the slowest instance to the one run alone.
// Target: at most 1.5 for N = 5 on this 2-core machine. The simulators run in
// this program and share the cores with the services and PouchDB Server, so
// the load average is printed beside the figures.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reader_fleet.hpp"

using namespace whorlnode;
using namespace whorlnode::bench;

namespace {

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("restart storm: %d instances, %u cores, load average before seeding %s\n", n,
              std::thread::hardware_concurrency(), loadavg().c_str());
  PouchDbServer couch;
  MosquittoBroker broker;
  const SharedDbs dbs = seed_shared(couch);
  std::vector<std::unique_ptr<Instance>> fleet;
  for (int i = 0; i < n; ++i) fleet.push_back(std::make_unique<Instance>(couch));

  // One instance alone first: the reference.
  std::printf("load average before the lone run: %s\n", loadavg().c_str());
  fleet[0]->start(broker, dbs);
  const auto alone = fleet[0]->wait_audit(std::chrono::seconds(300));
  if (!alone) {
    std::fprintf(stderr, "no audit line (alone):\n%s\n", fleet[0]->output().c_str());
    return 1;
  }
  const std::size_t alone_requests = fleet[0]->requests_until_audit();
  fleet[0]->stop();
  std::printf("  lone run done\n");

  std::printf("load average before the storm: %s\n", loadavg().c_str());
  for (int i = 0; i < n; ++i) fleet[static_cast<std::size_t>(i)]->start(broker, dbs, "whorlnode-" + std::to_string(i));
  std::vector<double> times;
  std::vector<std::size_t> requests;
  for (int i = 0; i < n; ++i) {
    const auto t = fleet[static_cast<std::size_t>(i)]->wait_audit(std::chrono::seconds(600));
    if (!t) {
      std::fprintf(stderr, "no audit line (instance %d):\n%s\n", i, fleet[static_cast<std::size_t>(i)]->output().c_str());
      return 1;
    }
    times.push_back(*t);
    requests.push_back(fleet[static_cast<std::size_t>(i)]->requests_until_audit());
    std::printf("  instance %d done\n", i);
  }
  const std::string load_during = loadavg();
  for (auto& instance : fleet) instance->stop();

  std::printf("alone:      start -> audit complete %.3f s, %zu CouchDB requests\n", *alone, alone_requests);
  for (int i = 0; i < n; ++i)
    std::printf("instance %d: start -> audit complete %.3f s, %zu CouchDB requests\n", i,
                times[static_cast<std::size_t>(i)], requests[static_cast<std::size_t>(i)]);
  const double slowest = *std::max_element(times.begin(), times.end());
  std::printf("slowest / alone: %.3f  (target <= 1.5 for 5 instances)\n", slowest / *alone);
  std::printf("load average at the end of the storm: %s\n", load_during.c_str());
  return 0;
}
