#pragma once
// The command line: none runs the service; --version and --help answer and
// end the process without reading the environment or touching anything.

#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace whorlnode::app {

// The exit status when the arguments ask for something other than running
// the service: 0 after --version or --help, 1 (with one line on `err`) for
// anything else. Nothing when there are no arguments.
std::optional<int> answer_command_line(std::span<const char* const> args, std::FILE* out, std::FILE* err);

// What --help prints: a usage line, then every environment variable with its
// default, one line each.
std::string help_text();

}  // namespace whorlnode::app
