// What every fuzz target shares: the registry of targets for the replay, the
// failure report, and the log drain.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "fuzz/fuzz_target.hpp"

namespace whorlnode::fuzz {
namespace {

std::vector<Target>& registry() {
  static std::vector<Target> all;
  return all;
}

// Nothing is written to standard output: events reach the formatting through
// the drain only.
const bool kQuiet = [] {
  log::set_filter(*log::Filter::parse("off"));
  return true;
}();

}  // namespace

const std::vector<Target>& targets() { return registry(); }

Registration::Registration(std::string_view name, TargetFn run) { registry().push_back(Target{name, run}); }

void fail(const char* what, const char* file, int line) {
  auto text = fmt::format("{}:{}: property does not hold: {}", file, line, what);
#if defined(WHORLNODE_LIBFUZZER)
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
#else
  throw std::logic_error(text);
#endif
}

std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator) {
  auto at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

LogDrain::LogDrain() { (void)kQuiet; }

LogDrain::~LogDrain() {
  std::size_t written = 0;
  for (const auto& record : capture_.records())
    written += log::format_line(record.level, record.target, record.message, record.fields).size();
  (void)written;
}

}  // namespace whorlnode::fuzz
