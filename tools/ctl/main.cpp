// whorlnode-ctl: the operator's command-line client of corva-whorlnode's v2
// MQTT interface. `whorlnode-ctl --help` lists the commands.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <exception>
#include <string>
#include <vector>

#include "app/version.hpp"
#include "ctl/cli.hpp"
#include "ctl/run.hpp"
#include "ctl/trail.hpp"
#include "mqtt/connect_security.hpp"

int main(int argc, char** argv) {
  whorlnode::mqtt::keep_openssl_until_exit();
  using namespace whorlnode::ctl;
  // Progress lines must reach a pipe or a file as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The trail is read from CouchDB, not asked of the service over MQTT.
  if (asks_for_trail(args)) {
    auto env = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto query = parse_trail_command_line(
        args, TrailEnv{env("WHORLNODE_COUCHDB_URL"), env("WHORLNODE_TRAIL_DB"), env("WHORLNODE_COUCHDB_PASSWORD_FILE"),
                       env("WHORLNODE_COUCHDB_CA_FILE")});
    if (!query) {
      std::fprintf(stderr, "whorlnode-ctl: %s (see whorlnode-ctl --help)\n", query.error().c_str());
      return kUsageOrNoAnswer;
    }
    return run_trail(*query, stdout, stderr);
  }
  auto parsed = parse_command_line(args);
  if (!parsed) {
    std::fprintf(stderr, "whorlnode-ctl: %s (see whorlnode-ctl --help)\n", parsed.error().text.c_str());
    return kUsageOrNoAnswer;
  }
  if (auto* info = std::get_if<Info>(&*parsed)) {
    if (*info == Info::Help) {
      std::fputs(usage_text().c_str(), stdout);
    } else {
      std::printf("whorlnode-ctl %s\n", std::string(whorlnode::app::version()).c_str());
    }
    return kSuccess;
  }
  try {
    return run(std::get<Invocation>(*parsed), stdout, stderr, stdin);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "whorlnode-ctl: %s\n", e.what());
    return kUsageOrNoAnswer;
  }
}
