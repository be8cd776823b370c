#pragma once
// A person at the sensor who follows the display with one finger, scripted on
// the simulator's commands: the finger comes off after every enroll step the
// reader answered, accepted or not, and goes back on when the reader looks
// for it again.

#include <cstddef>
#include <string>

#include "reader-sim/simulator.hpp"

namespace whorlnode::testing {

struct FingerScript {
  // How many finger polls after a step see the finger gone before it is back.
  // One is the quickest person; two lets the host notice the lift on a poll
  // of its own before the finger returns.
  std::size_t polls_lifted = 1;
  // Runs first for every command (on the simulator's thread).
  reader_sim::Simulator::CommandHook extra{};
};

// Replaces the simulator's command hook; `sim` must outlive its use.
void follow_display(reader_sim::Simulator& sim, std::string finger, FingerScript script = {});

}  // namespace whorlnode::testing
