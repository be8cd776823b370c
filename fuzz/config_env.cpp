// The environment the service reads at start-up. The input is a list of
// entries separated by NUL bytes (a value cannot hold one); the first byte of
// an entry picks the variable (by its row in the table of variables), the
// rest is its raw value.

#include <algorithm>
#include <map>
#include <variant>

#include "app/config.hpp"
#include "fuzz/fuzz_target.hpp"

using namespace whorlnode;
using namespace whorlnode::app;

WHORLNODE_FUZZ_TARGET(config_env) {
  std::map<std::string, std::string, std::less<>> vars;
  std::string_view rest = fuzz::as_text(input);
  while (!rest.empty()) {
    auto [entry, after] = fuzz::split_once(rest, '\0');
    rest = after;
    if (entry.empty()) continue;
    auto name = kEnvVariables[static_cast<unsigned char>(entry[0]) % kEnvVariables.size()].name;
    vars.insert_or_assign(std::string(name), std::string(entry.substr(1)));
  }
  EnvLookup env = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };

  auto config = read_config(env);
  if (!config) {
    const auto& text = config.error().message();
    // Every refusal starts with the setting it is about (a password file
    // found through systemd's credentials names the credential).
    const bool named = std::ranges::any_of(kEnvVariables, [&](const EnvVariable& v) {
      return text.starts_with(std::string(v.name) + " ") || text.starts_with(std::string(v.name) + ":");
    });
    WHORLNODE_FUZZ_CHECK(named || text.starts_with("credential "));
    // The log filter fails only for a value the operator wrote that does not parse.
    if (text.starts_with(env::kLog.name)) {
      auto it = vars.find(env::kLog.name);
      WHORLNODE_FUZZ_CHECK(it != vars.end() && !it->second.empty() && !log::Filter::parse(it->second));
    }
    return;
  }
  if (config->serial_path) WHORLNODE_FUZZ_CHECK(!config->serial_path->empty());
  const bool known = config->mode_text == "normal" || config->mode_text == "vord";
  WHORLNODE_FUZZ_CHECK(config->mode.has_value() == known);
  if (!config->mode) {
    WHORLNODE_FUZZ_CHECK(config->mode.error().message().starts_with("unknown WHORLNODE_MODE: "));
    return;
  }
  WHORLNODE_FUZZ_CHECK(mode_name(mode_of(*config->mode)) == config->mode_text);
  if (const auto* vord = std::get_if<VordModeConfig>(&*config->mode); vord && vord->container)
    WHORLNODE_FUZZ_CHECK(!vord->container->id.empty());
}
