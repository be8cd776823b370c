/*
 * Plays several doors over a single MQTT client. The constructor installs the request handler,
 * subscribes to the doors' requests and then publishes their bridge states; the destructor clears
 * those states. For a request the handler first notes the door's name and then replies if a door
 * of that name answers. The mutex guards asked_ between the handler and asked(), while doors_
 * stays as constructed and is read without it.
 */
#include "support/stand_in_doors.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

namespace whorlnode::testing {
namespace {

using nlohmann::json;

std::string client_id() {
  static std::atomic<int> counter{0};
  return "stand-in-doors-" + std::to_string(++counter);
}

// What a freshly started door answers to status.
json status_of(const std::string& door) {
  return json{{"kind", "status"},
              {"version", "stand-in"},
              {"uptime_s", 60},
              {"mode", "normal"},
              {"reader", {{"path", "/dev/ttyUSB-" + door}, {"baud", 115200}}},
              {"operation", nullptr},
              {"slots", {{"recorded", 7}, {"capacity", 3000}}},
              {"sync", {{"running", false}, {"done", 0}, {"total", 0}, {"last", nullptr}}},
              {"trail", {{"on", true}, {"waiting", 0}}}};
}

}  // namespace

StandInDoors::StandInDoors(std::uint16_t port, std::vector<Door> doors)
    : doors_(std::move(doors)), client_(std::make_unique<MqttTestClient>(port, client_id())) {
  client_->set_handler([this](const ReceivedMessage& message) {
    // site/<door>/whorlnode/v2/request/<id>
    const std::string head = "site/";
    const std::string middle = "/whorlnode/v2/request/";
    // For "site/front/whorlnode/v2/request/7" `at` is 10, so the name is the 5 characters from
    // index 5, "front", and the id is what follows index 31, "7".
    const auto at = message.topic.find(middle);
    if (!message.topic.starts_with(head) || at == std::string::npos) return;
    const std::string name = message.topic.substr(head.size(), at - head.size());
    const std::string id = message.topic.substr(at + middle.size());
    {
      // Noted before the lookup, so requests to silent or unknown doors show up in asked() too.
      // The lock ends before the reply is published.
      std::lock_guard lock(mutex_);
      asked_.push_back(name);
    }
    for (const auto& door : doors_) {
      if (door.name != name || !door.answers) continue;
      const auto request = json::parse(message.payload, nullptr, false);
      const std::string command = request.is_object() ? request.value("command", "") : "";
      json reply = command == "status" ? json{{"ok", true}, {"result", status_of(name)}}
                   : command == "ping" ? json{{"ok", true}, {"result", {{"kind", "pong"}}}}
                                       : json{{"ok", false}, {"error", {{"code", "stand-in"}, {"message", command}}}};
      client_->publish_nowait(head + name + "/whorlnode/v2/reply/" + id, reply.dump());
    }
  });
  // Subscribed only after the handler is set, so no request arrives without one.
  client_->subscribe("site/+/whorlnode/v2/request/+");
  for (const auto& door : doors_) client_->publish("site/" + door.name + "/bridge/state", door.up ? "1" : "0", 1, true);
}

StandInDoors::~StandInDoors() {
  // The states go with the doors: an empty retained message removes one.
  for (const auto& door : doors_) client_->publish("site/" + door.name + "/bridge/state", "", 1, true);
}

std::vector<std::string> StandInDoors::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace whorlnode::testing
