#include "support/finger_script.hpp"

#include <atomic>
#include <memory>

namespace whorlnode::testing {

using protocol::DeviceCommand;

void follow_display(reader_sim::Simulator& sim, std::string finger, FingerScript script) {
  // Polls still to see the finger gone; the hook runs on the simulator's thread.
  auto away = std::make_shared<std::atomic<std::size_t>>(0);
  sim.on_command([&sim, finger = std::move(finger), script = std::move(script), away](DeviceCommand command,
                                                                                      std::uint32_t parameter) {
    if (script.extra) script.extra(command, parameter);
    if (command == DeviceCommand::Enroll1 || command == DeviceCommand::Enroll2 || command == DeviceCommand::Enroll3) {
      sim.lift();
      *away = script.polls_lifted;
    } else if (command == DeviceCommand::IsPressFinger) {
      // The hook runs once the poll's answer is made: this poll saw the finger gone.
      if (*away > 0 && --*away > 0) return;
      if (!sim.pressed_finger()) sim.press(finger);
    }
  });
}

}  // namespace whorlnode::testing
