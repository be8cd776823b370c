#pragma once
// whorlnode-console's command line and environment: what to serve, where the
// site is, and the `passwd` command. Secrets are read from their files here,
// so that a wrong path is a usage error before anything starts.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console/server.hpp"
#include "console/site.hpp"

namespace whorlnode::console {

// Looks a variable up (tests give a table; the program reads its environment).
using Env = std::function<std::optional<std::string>(std::string_view name)>;

struct Serve {
  ServerSettings server;
  SiteSettings site;
  // Said once at start: password files that others may read.
  std::vector<std::string> warnings;
};

struct Passwd {
  std::string user;
  std::optional<Role> role;  // none: keep the user's, a new user is a viewer
  std::string users_file;
};

struct ShowHelp {};

using ConsoleCommand = std::variant<Serve, Passwd, ShowHelp>;

// `program_dir` is where the program lies (its `console-web` folder is the
// page's default). A mistake is said in one line.
std::expected<ConsoleCommand, std::string> parse_console_command_line(std::span<const std::string> args,
                                                                      const Env& env,
                                                                      const std::filesystem::path& program_dir);

std::string console_usage_text();

}  // namespace whorlnode::console
