// A new reader joins a fleet at a door: its reader and its enrollment
// database are empty, the shared databases hold 2,900 users and templates,
// and the continuous identify mode is switched on as soon as the service
// serves (a door's reader is always identifying). Figures:
//   - the time from the start-up audit until all 2,900 templates are on the
//     reader, against the line time of the same uploads alone (300 uploads on
//     a bare transport over the same emulated 115200-baud line, scaled);
//   - a finger put on the sensor while the reader fills: the time until the
//     "identified" event, against the same touch once the reader is full.
// Targets: full in at most 1.1 times the uploads' own line time; a touch
// while it fills identified within one upload's time (47 ms) plus the usual
// identify time.

#include <cstdio>
#include <string>
#include <thread>

#include "reader_fleet.hpp"
#include "support/mosquitto_client.hpp"

using namespace whorlnode;
using namespace whorlnode::bench;

namespace {

constexpr int kFleetUsers = 2900;
constexpr int kLinkSample = 300;

// Seconds per SetTemplate on a bare transport against an empty reader on the
// emulated line.
double upload_line_seconds() {
  reader_sim::Simulator sim;
  sim.set_baud(kBaud);
  sim.set_emulate_line_time(true);
  const double total = bare_link_seconds(sim, [](driver::SerialTransport& link) -> asio::awaitable<void> {
    for (std::uint32_t slot = 0; slot < static_cast<std::uint32_t>(kLinkSample); ++slot) {
      auto answer = co_await link.send_with_data(protocol::DeviceCommand::SetTemplate, 0xFFFF0000U | slot,
                                                 reader_sim::Simulator::template_for(user_name(static_cast<int>(slot))));
      (void)answer;
    }
  });
  return total < 0 ? -1 : total / kLinkSample;
}

// Puts `finger` on the sensor and returns the seconds until its user is
// announced as identified (negative: not within 20 s). The finger is lifted
// after.
double touch(reader_sim::Simulator& sim, testing::MqttTestClient& client, const std::string& finger) {
  client.clear();
  const auto pressed = std::chrono::steady_clock::now();
  sim.press(finger);
  auto message = client.wait_for("/whorlnode/v2/event/identified", std::chrono::seconds(20));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  sim.lift();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return message ? seconds : -1;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("onboarding: a new reader at a door, %d shared users and templates, identify mode on\n", kFleetUsers);
  const double per_upload = upload_line_seconds();
  if (per_upload <= 0) return 1;
  const double line_alone = per_upload * kFleetUsers;
  std::printf("  uploads alone: %.1f ms each, %.1f s for %d\n", per_upload * 1000, line_alone, kFleetUsers);

  PouchDbServer couch;
  MosquittoBroker broker;
  const SharedDbs dbs = seed_shared(couch, kFleetUsers);
  Instance door(couch, InstanceOptions{.users = 0});
  testing::MqttTestClient client(broker.port(), "onboarding-display");
  client.subscribe("/whorlnode/v2/event/identified");
  door.start(broker, dbs, "whorlnode-door");
  if (!door.wait_audit(std::chrono::seconds(120))) {
    std::fprintf(stderr, "no audit line:\n%s\n", door.output().c_str());
    return 1;
  }
  const auto audited = std::chrono::steady_clock::now();
  client.publish("/whorlnode/enable", "");

  // A touch while the reader fills: the first user is loaded first.
  while (door.sim().enrolled_count() < static_cast<std::size_t>(kFleetUsers) / 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double touch_filling = touch(door.sim(), client, user_name(0));

  while (door.sim().enrolled_count() < static_cast<std::size_t>(kFleetUsers)) {
    if (std::chrono::steady_clock::now() - audited > std::chrono::minutes(30) || !door.running()) {
      std::fprintf(stderr, "not full after 30 min: %zu of %d\n", door.sim().enrolled_count(), kFleetUsers);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double filled = std::chrono::duration<double>(std::chrono::steady_clock::now() - audited).count();
  const double touch_full = touch(door.sim(), client, user_name(0));
  door.stop();

  std::printf("  full after %.1f s from the audit: %.3f times the uploads alone (target <= 1.1)\n", filled,
              filled / line_alone);
  std::printf("  a touch while it fills: identified after %.3f s; once full: %.3f s; difference %.0f ms (target <= "
              "one upload, %.0f ms)\n",
              touch_filling, touch_full, (touch_filling - touch_full) * 1000, per_upload * 1000);
  return 0;
}
