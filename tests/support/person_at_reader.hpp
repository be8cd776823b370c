#pragma once
// A person at the reader, driven by the service's own v2 events: the finger
// goes down when the service asks for a press and comes off after every
// accepted step.

#include <cstdint>
#include <string>
#include <utility>

#include "reader-sim/simulator.hpp"
#include "support/mosquitto_client.hpp"

namespace whorlnode::testing {

class PersonAtReader {
 public:
  PersonAtReader(std::uint16_t port, reader_sim::Simulator& sim, std::string finger)
      : client_(port, "person-" + finger), sim_(sim), finger_(std::move(finger)) {
    client_.set_handler([this](const ReceivedMessage& m) {
      if (m.topic == "/whorlnode/v2/event/enroll_waiting") sim_.press(finger_);
      if (m.topic == "/whorlnode/v2/event/enroll_step_complete") sim_.lift();
    });
    client_.subscribe("/whorlnode/v2/event/#");
  }

 private:
  MqttTestClient client_;
  reader_sim::Simulator& sim_;
  std::string finger_;
};

}  // namespace whorlnode::testing
