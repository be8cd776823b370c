#pragma once
// A parameterised test's row that has a `name` prints as that name when it
// fails ("GetParam() = four_then_success") instead of as its raw bytes.
//
// gtest finds PrintTo through argument-dependent lookup in the row type's
// own namespace. A PrintTo written for one row type still wins, being no
// template.

#include <concepts>
#include <ostream>
#include <string_view>

// The tables live in an unnamed namespace inside the test's own namespace,
// which is the same unnamed namespace as the one below in every file that
// includes this header; so the template is declared in each of those.
#define WHORLNODE_ROW_NAMES_PRINT_TO                                        \
  template <class Row>                                                      \
    requires requires(const Row& row) {                                     \
      { row.name } -> std::convertible_to<std::string_view>;                \
    }                                                                       \
  void PrintTo(const Row& row, std::ostream* out) {                         \
    *out << std::string_view(row.name);                                     \
  }

namespace whorlnode::testing {
namespace {
WHORLNODE_ROW_NAMES_PRINT_TO
}  // namespace
namespace world {
namespace {
WHORLNODE_ROW_NAMES_PRINT_TO
}  // namespace
}  // namespace world
}  // namespace whorlnode::testing

namespace whorlnode::dispatcher::testing {
namespace {
WHORLNODE_ROW_NAMES_PRINT_TO
}  // namespace
}  // namespace whorlnode::dispatcher::testing

#undef WHORLNODE_ROW_NAMES_PRINT_TO
