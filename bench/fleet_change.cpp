// What one change in the shared databases costs a fleet: N service instances
// (default 5, or the first argument), each with its own reader simulator and
// enrollment database, sharing 2,900 users and templates in one PouchDB Server
// (so a new template finds free slots). Once every instance has finished its
// start-up reconcile:
//   1. one new template (its user already in the users database) is written;
//      per instance: the time from the write until the template is on its
//      reader, and the CouchDB requests and answer bytes in that window
//      (changes feeds included);
//   2. one enrolled user is disabled in the users database; per instance: the
//      time until that user's slot is empty on its reader, and the same costs;
//   3. another user is disabled, and every instance's CouchDB answers 500 to
//      everything for 3 s, from just before its sync reads the change; per
//      instance: the time from the end of the faults until the user is off
//      its reader.
// Targets: at most 5 requests and 64 KiB per reader per change; a new template
// on every reader within 1 s after the 3 s debounce; a disabled user off every
// reader within 5 s; with the faults, off every reader at most 3 s after the
// faults end plus the debounce.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reader_fleet.hpp"

using namespace whorlnode;
using namespace whorlnode::bench;

namespace {

constexpr int kFleetUsers = 2900;
constexpr auto kChangeTimeout = std::chrono::seconds(120);
// Requests and bytes are counted until this long after the last reader changed
// (or the time-out), so follow-up polls and reads of the change are included.
constexpr auto kSettle = std::chrono::seconds(3);

struct Outcome {
  std::optional<double> seconds;  // none: not seen within the time-out
  std::size_t requests = 0;
  std::size_t bytes = 0;
  std::vector<std::string> lines;
};

// Watches every reader until `reached` holds for each (or the time-out), then
// counts each instance's CouchDB traffic from `from` to the settle point.
std::vector<Outcome> observe(std::vector<std::unique_ptr<Instance>>& fleet, WallClock::time_point from,
                             const std::function<bool(reader_sim::Simulator&)>& reached) {
  std::vector<Outcome> out(fleet.size());
  const auto deadline = std::chrono::steady_clock::now() + kChangeTimeout;
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < fleet.size(); ++i) {
      if (out[i].seconds) continue;
      if (reached(fleet[i]->sim()))
        out[i].seconds = std::chrono::duration<double>(WallClock::now() - from).count();
      else
        all = false;
    }
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(kSettle);
  const auto to = WallClock::now();
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    out[i].requests = fleet[i]->relay().count_between(from, to);
    out[i].bytes = fleet[i]->relay().answer_bytes_between(from, to);
    out[i].lines = fleet[i]->relay().request_lines_between(from, to);
  }
  return out;
}

// Switches user `i` off in the users database; false (said) when its document is missing.
bool disable_user(PouchDbServer& couch, const SharedDbs& dbs, int i) {
  auto doc = couch.get_doc(dbs.users, user_name(i));
  if (!doc) {
    std::fprintf(stderr, "users document missing\n");
    return false;
  }
  (*doc)["enabled"] = false;
  couch.put_doc(dbs.users, *doc);
  return true;
}

void report(const char* what, const std::vector<Outcome>& outcomes, bool verbose) {
  std::printf("%s\n", what);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& o = outcomes[i];
    if (o.seconds)
      std::printf("  instance %zu: on the reader after %.3f s, %zu CouchDB requests, %.1f KiB of answers\n", i,
                  *o.seconds, o.requests, static_cast<double>(o.bytes) / 1024.0);
    else
      std::printf("  instance %zu: NOT on the reader within %lld s, %zu CouchDB requests, %.1f KiB of answers\n", i,
                  static_cast<long long>(kChangeTimeout.count()), o.requests, static_cast<double>(o.bytes) / 1024.0);
    if (verbose)
      for (const auto& line : o.lines) std::printf("      %s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const bool verbose = std::getenv("FLEET_CHANGE_VERBOSE") != nullptr;
  std::printf("fleet change: %d instances, %d shared users and templates\n", n, kFleetUsers);
  PouchDbServer couch;
  MosquittoBroker broker;
  const SharedDbs dbs = seed_shared(couch, kFleetUsers);
  std::vector<std::unique_ptr<Instance>> fleet;
  for (int i = 0; i < n; ++i)
    fleet.push_back(std::make_unique<Instance>(couch, InstanceOptions{.users = kFleetUsers, .fault_proxy = true}));

  for (int i = 0; i < n; ++i) fleet[static_cast<std::size_t>(i)]->start(broker, dbs, "whorlnode-" + std::to_string(i));
  for (int i = 0; i < n; ++i) {
    if (!fleet[static_cast<std::size_t>(i)]->wait_audit(std::chrono::seconds(600))) {
      std::fprintf(stderr, "no audit line (instance %d):\n%s\n", i,
                   fleet[static_cast<std::size_t>(i)]->output().c_str());
      return 1;
    }
  }
  std::printf("  every instance has reconciled; letting the feeds settle\n");
  std::this_thread::sleep_for(std::chrono::seconds(5));

  // 1. A new template for a user the users database already knows.
  const std::string newcomer = user_name(kFleetUsers);
  couch.put_doc(dbs.users, testing::user_doc(newcomer, {.name = "Newcomer"}));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Bytes newcomer_template = reader_sim::Simulator::template_for(newcomer);
  const auto written = WallClock::now();
  couch.put_doc(dbs.templates, testing::template_doc(newcomer));
  auto loaded = observe(fleet, written, [&](reader_sim::Simulator& sim) {
    for (SlotPosition slot = static_cast<SlotPosition>(kFleetUsers - 1); slot < 3000; ++slot)
      if (sim.slot(slot) == newcomer_template) return true;
    return false;
  });
  report("one new template:", loaded, verbose);

  // 2. An enrolled user disabled in the users database.
  const int leaver = 5;
  const auto disabled_at = WallClock::now();
  if (!disable_user(couch, dbs, leaver)) return 1;
  auto removed = observe(fleet, disabled_at, [&](reader_sim::Simulator& sim) {
    return !sim.slot(static_cast<SlotPosition>(leaver)).has_value();
  });
  report("one user disabled in the users database:", removed, verbose);

  // 3. Another user disabled, and CouchDB failing every request for 3 s from
  // 2.5 s after the change: the feeds have seen it, the syncs read inside
  // the faults.
  const int faulted = 6;
  if (!disable_user(couch, dbs, faulted)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (auto& instance : fleet)
    instance->proxy()->set_hook([](const testing::PeerRequest&) { return testing::HookedRequest{.status = 500}; });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (auto& instance : fleet) instance->proxy()->set_hook({});
  const auto faults_ended = WallClock::now();
  auto removed_after_faults = observe(fleet, faults_ended, [&](reader_sim::Simulator& sim) {
    return !sim.slot(static_cast<SlotPosition>(faulted)).has_value();
  });
  report("one user disabled, CouchDB answering 500 for 3 s (times from the end of the faults):", removed_after_faults,
         verbose);

  for (auto& instance : fleet) instance->stop();
  std::printf("targets: <= 5 requests and 64 KiB per reader per change; template on the reader <= 4 s after the "
              "write; disabled user off every reader <= 5 s; with the faults, off every reader <= 6 s after they "
              "end\n");
  return 0;
}
