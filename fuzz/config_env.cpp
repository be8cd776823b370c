// The environment the service reads at start-up. The input is a list of
// entries separated by NUL bytes (a value cannot hold one); the first byte of
// an entry picks the variable, the rest is its raw value.

#include <array>
#include <map>

#include "app/config.hpp"
#include "fuzz/fuzz_target.hpp"

using namespace whorlnode;
using namespace whorlnode::app;

namespace {

constexpr std::array<std::string_view, 17> kVariables = {
    "WHORLNODE_SERIAL_PORT",    "WHORLNODE_SERIAL_BAUD",  "WHORLNODE_COUCHDB_URL",          "WHORLNODE_COUCHDB_DB",
    "WHORLNODE_TEMPLATES_DB",   "WHORLNODE_MODE",         "WHORLNODE_USERS_DB",             "WHORLNODE_CREDENTIALS_DB",
    "WHORLNODE_CONTAINER_ID",   "WHORLNODE_CONTAINERS_DB", "WHORLNODE_CONTRACT_CACHE",      "WHORLNODE_MQTT_HOST",
    "WHORLNODE_MQTT_PORT",      "WHORLNODE_MQTT_CLIENT_ID", "WHORLNODE_READ_RETRIES",       "WHORLNODE_RECONCILE_ON_STARTUP",
    "WHORLNODE_LOG",
};

}  // namespace

WHORLNODE_FUZZ_TARGET(config_env) {
  std::map<std::string, std::string, std::less<>> vars;
  std::string_view rest = fuzz::as_text(input);
  while (!rest.empty()) {
    auto [entry, after] = fuzz::split_once(rest, '\0');
    rest = after;
    if (entry.empty()) continue;
    auto name = kVariables[static_cast<unsigned char>(entry[0]) % kVariables.size()];
    vars.insert_or_assign(std::string(name), std::string(entry.substr(1)));
  }
  EnvLookup env = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };

  (void)reconcile_on_startup(env);
  auto startup = read_startup_config(env);
  if (!startup) {
    WHORLNODE_FUZZ_CHECK(startup.error().message().ends_with(" must be parseable") ||
                         startup.error().message() == "WHORLNODE_SERIAL_BAUD must be a number");
    return;
  }
  if (startup->serial_path) WHORLNODE_FUZZ_CHECK(!startup->serial_path->empty());
  auto mode = read_mode_config(env, startup->mode);
  const bool known = startup->mode == "normal" || startup->mode == "vord";
  WHORLNODE_FUZZ_CHECK(mode.has_value() == known);
  if (mode && mode->container_id) WHORLNODE_FUZZ_CHECK(!mode->container_id->empty());
}
