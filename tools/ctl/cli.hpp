#pragma once
// whorlnode-ctl's command line: what the operator asked for, checked before
// anything is sent, and the v2 request it becomes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace whorlnode::ctl {

namespace command {
struct Ping {};
struct Status {};
struct EnrollUser { std::string user_id; };
struct EnrollBadge { std::string badge; std::string contract; };
struct Identify { std::optional<std::uint8_t> level; };
struct Verify { std::string user_id; std::optional<std::uint8_t> level; };
struct DeleteSlot { std::uint16_t slot = 0; };
struct DeleteUser { std::string user_id; };
struct DeleteAll {};
struct Sync {};
struct Reconcile {};
struct Template { std::uint16_t slot = 0; };
struct Events {};
struct Doors {};
}  // namespace command

using Command = std::variant<command::Ping, command::Status, command::EnrollUser, command::EnrollBadge,
                             command::Identify, command::Verify, command::DeleteSlot, command::DeleteUser,
                             command::DeleteAll, command::Sync, command::Reconcile, command::Template,
                             command::Events, command::Doors>;

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1883;
  // Unset: the command's own default (see default_timeout).
  std::optional<std::chrono::milliseconds> timeout;
  bool json = false;  // machine output: the reply envelope, or one JSON object per event
  bool yes = false;   // no confirmation for delete --all
  // Broker access, mosquitto_pub's names: --username, --password-file (read
  // when connecting), --tls, --cafile, --cert, --key.
  std::optional<std::string> username;
  std::optional<std::string> password_file;
  bool tls = false;
  std::optional<std::string> cafile;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  // A site's central broker: the door whose topics the command goes to, and
  // the site's layout, where the door's name stands for {door}. Without a
  // door the layout is taken as the prefix itself; without either, the
  // service's own topics (a broker of one door).
  std::optional<std::string> door;
  std::optional<std::string> prefix;
};

// The layout of a site when --prefix does not give another: what a door's
// bridge carries its topics under.
inline constexpr std::string_view kDefaultLayout = "site/{door}/";
inline constexpr std::string_view kDoorField = "{door}";

// The prefix the command's topics go under ("" on a door's own broker).
std::string topic_prefix(const Options& options);
// A service topic as seen through a bridge that carries it under `prefix`:
// the service's leading slash gives way to the prefix.
std::string routed(std::string_view prefix, std::string_view service_topic);

struct Invocation {
  Options options;
  Command command;
};

// What the command line asks for besides a command.
enum class Info : std::uint8_t { Help, Version };

// A usage mistake, said in one line.
struct UsageError {
  std::string text;
};

using Parsed = std::variant<Invocation, Info>;
std::expected<Parsed, UsageError> parse_command_line(std::span<const std::string> args);

std::string usage_text();

// The v2 request payload of a command (not for Events, which asks nothing).
nlohmann::json request_of(const Command& command);

// How long to wait without the answer when --timeout is not given: longer for
// the commands that wait for a finger or run a whole sync.
std::chrono::milliseconds default_timeout(const Command& command);

// A time as the client shows it: "5 s", "1.5 s".
std::string seconds_text(std::chrono::milliseconds d);

// Whether an event (by its v2 name) is progress of this command; progress
// restarts the wait and is shown to the operator.
bool is_progress(const Command& command, std::string_view event);

}  // namespace whorlnode::ctl
