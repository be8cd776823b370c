#pragma once
// Doors of a site as its central broker sees them, without a reader behind
// any: each leaves the retained bridge state a mosquitto bridge leaves, and
// one that answers takes the v2 requests under its prefix (status and ping)
// the way the service does. For the client's site commands and their
// benchmark, where a real door per row would cost a service, a broker and a
// reader each.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/mosquitto_client.hpp"

namespace whorlnode::testing {

class StandInDoors {
 public:
  struct Door {
    std::string name;
    bool up = true;        // bridge state "1", else "0"
    bool answers = true;   // a service behind it replies
  };
  // On the broker at `port`, under site/<name>/.
  StandInDoors(std::uint16_t port, std::vector<Door> doors);
  ~StandInDoors();
  StandInDoors(const StandInDoors&) = delete;
  StandInDoors& operator=(const StandInDoors&) = delete;

  // The doors that were sent a request, in arrival order.
  std::vector<std::string> asked() const;

 private:
  std::vector<Door> doors_;
  std::unique_ptr<MqttTestClient> client_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

}  // namespace whorlnode::testing
