// WHORLNODE_LOG: filter directives as an operator writes them. A filter that
// parses answers for any target and level.

#include "fuzz/fuzz_target.hpp"
#include "support/log.hpp"

using namespace whorlnode;

WHORLNODE_FUZZ_TARGET(log_filter) {
  auto text = fuzz::as_text(input);
  auto filter = log::Filter::parse(text);
  if (!filter) return;
  constexpr log::Level kLevels[] = {log::Level::trace, log::Level::debug, log::Level::info, log::Level::warn,
                                    log::Level::error};
  for (auto target : {std::string_view("whorlnode"), std::string_view("whorlnode::driver::transport"),
                      std::string_view("paho"), std::string_view(""), text}) {
    bool previous = false;
    for (auto level : kLevels) {
      // Enabling a level enables every more severe one.
      bool on = filter->enabled(target, level);
      WHORLNODE_FUZZ_CHECK(!previous || on);
      previous = on;
    }
  }
}
