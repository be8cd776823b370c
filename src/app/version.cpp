// The only file that sees the version definition, so that a new version
// number rebuilds this file alone.
#include "app/version.hpp"

#ifndef WHORLNODE_VERSION
#error "WHORLNODE_VERSION comes from the build (CMake's project version)"
#endif

namespace whorlnode::app {

std::string_view version() { return WHORLNODE_VERSION; }

}  // namespace whorlnode::app
