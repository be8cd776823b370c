#pragma once
// The frame of a fuzz target. Each fuzz/<name>.cpp defines one target with
// WHORLNODE_FUZZ_TARGET(name) and feeds the input to the service's own
// decoders. Built with libFuzzer (WHORLNODE_LIBFUZZER), the file becomes a
// fuzzer program; built into the normal test suite, the target registers
// itself under its name so every file of fuzz/corpus/<name>/ can be replayed
// through it without libFuzzer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace whorlnode::fuzz {

using Input = std::span<const std::uint8_t>;
using TargetFn = void (*)(Input);

struct Target {
  std::string_view name;
  TargetFn run;
};

// Every target linked into this program, in registration order.
const std::vector<Target>& targets();

struct Registration {
  Registration(std::string_view name, TargetFn run);
};

// A property the decoders promise did not hold: the fuzzer program aborts (a
// finding), the replay throws (a failed test naming the corpus file).
[[noreturn]] void fail(const char* what, const char* file, int line);

inline std::string_view as_text(Input input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// The input cut at the first byte equal to `separator`: what comes before it
// and what comes after it (empty when there is none).
std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator);

// Every log event of a run is captured whatever the filter says, and written
// out as a line and dropped at the end of the run, so the texts taken from
// the input go through the log formatting too without filling the output.
class LogDrain {
 public:
  LogDrain();
  ~LogDrain();
  LogDrain(const LogDrain&) = delete;
  LogDrain& operator=(const LogDrain&) = delete;

 private:
  log::Capture capture_;
};

}  // namespace whorlnode::fuzz

#define WHORLNODE_FUZZ_CHECK(condition) \
  do {                                  \
    if (!(condition)) ::whorlnode::fuzz::fail(#condition, __FILE__, __LINE__); \
  } while (0)

#if defined(WHORLNODE_LIBFUZZER)
#define WHORLNODE_FUZZ_TARGET(name)                                                     \
  static void fuzz_##name(::whorlnode::fuzz::Input input);                              \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {   \
    fuzz_##name(::whorlnode::fuzz::Input(data, size));                                  \
    return 0;                                                                           \
  }                                                                                     \
  static void fuzz_##name(::whorlnode::fuzz::Input input)
#else
#define WHORLNODE_FUZZ_TARGET(name)                                                              \
  static void fuzz_##name(::whorlnode::fuzz::Input input);                                       \
  static const ::whorlnode::fuzz::Registration fuzz_registration_##name{#name, &fuzz_##name};    \
  static void fuzz_##name(::whorlnode::fuzz::Input input)
#endif
