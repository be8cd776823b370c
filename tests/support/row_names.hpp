#pragma once
// A parameterised test's row that has a `name` prints as that name when it
// fails ("GetParam() = four_then_success") instead of as its raw bytes.
//
// gtest finds PrintTo through argument-dependent lookup in the row type's
// own namespace; the tables live in an unnamed namespace inside
// whorlnode::testing, which is the same namespace as this one in every file
// that includes it. A PrintTo written for one row type still wins, being no
// template.

#include <concepts>
#include <ostream>
#include <string_view>

namespace whorlnode::testing {
namespace {

template <class Row>
  requires requires(const Row& row) {
    { row.name } -> std::convertible_to<std::string_view>;
  }
void PrintTo(const Row& row, std::ostream* out) {
  *out << std::string_view(row.name);
}

}  // namespace
}  // namespace whorlnode::testing
