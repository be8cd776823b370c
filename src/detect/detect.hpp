#pragma once
// Finding the reader's serial device and line speed at start-up, and moving
// the reader to the preferred speed. Every probe opens its own connection and
// closes it before the next step.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace whorlnode::detect {

inline constexpr std::string_view kDetectTarget = "whorlnode::detect";
// Probing order.
inline constexpr std::array<std::uint32_t, 2> kSupportedRates{9600, 115200};
inline constexpr std::uint32_t kTargetRate = 115200;

struct DetectTiming {
  std::chrono::milliseconds write_timeout{500};
  std::chrono::milliseconds read_timeout{500};
};

// Where serial devices are looked for.
struct CandidateDirs {
  std::string by_id = "/dev/serial/by-id/";
  std::string dev = "/dev";
};

struct SerialSelection {
  std::string path;
  std::uint32_t baud = 0;
  bool operator==(const SerialSelection&) const = default;
};

// Every way finding or switching the reader fails: detection as a whole
// (NoCandidates, NoneResponded), one probe or speed change (the rest).
struct DetectError {
  enum class Kind : std::uint8_t {
    NoCandidates,
    NoneResponded,
    PathNotUtf8,
    OpenFailed,
    Timeout,               // a probe's answer
    ChangeBaudrateTimeout, // the answer to ChangeBaudrate
    Io,
    Framing,
    Refused,
    SilentAtNewRate,
  };
  Kind kind = Kind::Timeout;
  std::string detail;           // the underlying error's text (SilentAtNewRate: the probe's text)
  std::uint32_t parameter = 0;  // Refused: the NACK parameter
  std::string message() const;
};

// Every entry of the by-id directory, then the ttyUSB*/ttyACM* entries of the
// device directory, each group in listing order, duplicates kept.
std::vector<std::string> list_candidates(const CandidateDirs& dirs = {});

// Sends Open (parameter 0) at `baud`; an ACK or a NACK both mean the reader answered.
asio::awaitable<std::expected<void, DetectError>> probe(std::string path, std::uint32_t baud, DetectTiming timing = {});

// The first (candidate, rate) pair that answers; only `pinned` when given.
asio::awaitable<std::expected<SerialSelection, DetectError>> detect(std::optional<std::string> pinned,
                                                                    CandidateDirs dirs = {},
                                                                    DetectTiming timing = {});

// Asks the reader at `from` to switch to `to`, then confirms with a probe at `to`.
asio::awaitable<std::expected<void, DetectError>> negotiate(std::string path, std::uint32_t from, std::uint32_t to,
                                                               DetectTiming timing = {});

// Detection plus, unless `baud` is configured, negotiation to the target rate.
// A failed negotiation never fails: the selection falls back to a rate at
// which the reader answered.
asio::awaitable<std::expected<SerialSelection, DetectError>> settle_selection(std::optional<std::string> path,
                                                                              std::optional<std::uint32_t> baud,
                                                                              CandidateDirs dirs = {},
                                                                              DetectTiming timing = {});

}  // namespace whorlnode::detect
