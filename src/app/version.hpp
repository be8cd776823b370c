#pragma once
// The version of this build, as the build system numbers it.

#include <string_view>

namespace whorlnode::app {

std::string_view version();

}  // namespace whorlnode::app
