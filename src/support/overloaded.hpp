#pragma once
// Visits a std::variant with one lambda per alternative.

namespace whorlnode::support {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace whorlnode::support
