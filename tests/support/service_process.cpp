/*
 * Turns a ServiceEnv into a running child process and reads back what it printed. lines() splits
 * the output captured so far, so a later call may see more lines than an earlier one.
 */
#include "support/service_process.hpp"

#include <cstdlib>
#include <sstream>

#include "support/test_helpers.hpp"

extern char** environ;

namespace whorlnode::testing {

ServiceProcess::ServiceProcess(const ServiceEnv& env, std::string working_dir, std::vector<std::string> args) {
  ChildProcess::Options options;
  options.argv = {binary_dir() + "/corva-whorlnode"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto name = kv.substr(0, kv.find('='));
    // Nor does systemd's notification socket of whatever runs the tests reach it.
    const bool systemd = name == "NOTIFY_SOCKET" || name.starts_with("WATCHDOG_");
    // A name given in `env` stays off the unset list, so the order in which the two are applied
    // cannot matter.
    if ((name.starts_with("WHORLNODE_") || systemd) && !env.vars().contains(name)) options.unset_env.push_back(name);
  }
  options.env = env.vars();
  options.working_dir = std::move(working_dir);
  process_ = std::make_unique<ChildProcess>(std::move(options));
}

std::vector<std::string> ServiceProcess::lines() const { return lines_of(output()); }

int ServiceProcess::find_line(const std::string& needle, int from) const {
  auto all = lines();
  for (int i = std::max(from, 0); i < static_cast<int>(all.size()); ++i)
    if (all[i].find(needle) != std::string::npos) return i;
  return -1;
}

}  // namespace whorlnode::testing
