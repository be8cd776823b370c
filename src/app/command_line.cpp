#include "app/command_line.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "app/config.hpp"
#include "app/version.hpp"

namespace whorlnode::app {
namespace {

constexpr std::string_view kProgram = "corva-whorlnode";

}  // namespace

std::string help_text() {
  std::string text = fmt::format(
      "usage: {} [--help | --version]\n"
      "Puts one serial fingerprint reader on an MQTT bus, with CouchDB holding enrollments and templates.\n"
      "Settings come from the environment only, read once at start:\n",
      kProgram);
  for (const EnvVariable& v : kEnvVariables) {
    const std::string shown = v.optional() ? fmt::format("(unset: {})", v.unset_means) : std::string(v.fallback);
    // Columns line up; a default too wide for its column still keeps two spaces.
    text += fmt::format("  {:<31} {:<{}}{}\n", v.name, shown, std::max<std::size_t>(23, shown.size() + 2), v.meaning);
  }
  return text;
}

std::optional<int> answer_command_line(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args[0];
  if (args.size() == 1 && first == "--version") {
    std::fputs(fmt::format("{} {}\n", kProgram, version()).c_str(), out);
    return 0;
  }
  if (args.size() == 1 && first == "--help") {
    std::fputs(help_text().c_str(), out);
    return 0;
  }
  // The first word that is not understood on its own is the one to name.
  const std::string_view wrong = (first == "--version" || first == "--help") ? std::string_view(args[1]) : first;
  std::fputs(fmt::format("{}: unexpected argument '{}' (it takes --help or --version alone)\n", kProgram, wrong).c_str(),
             err);
  return 1;
}

}  // namespace whorlnode::app
