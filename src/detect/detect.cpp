/*
 * Finds the serial reader by sending it one command at a time and waiting for a decodable answer,
 * then settles which path and line speed to use. settle_selection drives the rest: detect walks
 * the candidate paths and rates with probe, and negotiate asks a slower reader to switch and
 * probes it again. Both go through one_exchange, which opens the port, writes one packet, reads
 * one and closes. Nothing is remembered between exchanges, so what is known of the reader travels
 * in return values. Exchanges must run one after another, because each needs the port to itself at
 * its own rate.
 */
#include "detect/detect.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "driver/bounded_io.hpp"
#include "driver/serial_port.hpp"
#include "protocol/packet.hpp"
#include "support/encoding.hpp"
#include "support/log.hpp"

namespace whorlnode::detect {
namespace {

using driver::DriverError;
using support::is_valid_utf8;

using log::kShellTarget;
using protocol::DeviceCommand;

// One command and its 12-byte answer over a connection of its own, closed on return.
asio::awaitable<std::expected<protocol::DeviceResponse, DetectError>> one_exchange(
    std::string path, std::uint32_t baud, DeviceCommand command, std::uint32_t parameter, DetectTiming timing) {
  using K = DetectError::Kind;
  // By-id names are listed without a UTF-8 check, so a bad one can get this far. It then fails as
  // one probe and detect moves on to the next.
  if (!is_valid_utf8(path)) co_return std::unexpected(DetectError{K::PathNotUtf8, {}});
  auto port = driver::SerialPort::open(path, baud);
  if (!port) co_return std::unexpected(DetectError{K::OpenFailed, port.error()});
  // The stream takes over the descriptor that the port releases, so its destructor closes the line
  // on every return below.
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, port->release());

  // Chosen by command, and used for a write that times out as well as for a read.
  const K timeout = command == DeviceCommand::ChangeBaudrate ? K::ChangeBaudrateTimeout : K::Timeout;
  auto link_failure = [timeout](const DriverError& e) {
    if (e.kind == DriverError::Kind::Timeout) return DetectError{timeout, {}};
    return DetectError{K::Io, e.io.message()};
  };
  const auto packet = protocol::encode_command(command, parameter);
  Bytes frame_out(packet.begin(), packet.end());
  auto written = co_await driver::bounded_write(stream, std::move(frame_out), timing.write_timeout);
  if (!written) co_return std::unexpected(link_failure(written.error()));
  auto frame = co_await driver::bounded_read(stream, protocol::kPacketLen, timing.read_timeout);
  if (!frame) co_return std::unexpected(link_failure(frame.error()));
  // A fixed-size span does not check its length; this relies on a successful bounded_read having
  // delivered all kPacketLen bytes.
  auto response =
      protocol::decode_response(std::span<const std::uint8_t, protocol::kPacketLen>(frame->data(), protocol::kPacketLen));
  if (!response) co_return std::unexpected(DetectError{K::Framing, response.error().message()});
  // A NACK is returned as an ordinary response: probe takes it as a sign of life, negotiate as a
  // refusal.
  co_return *response;
}

// Appends the entries of one directory. A directory that cannot be opened adds nothing, and an
// error part-way ends the loop with the entries found so far; neither is reported.
void list_dir(const std::string& dir, std::vector<std::string>& out, bool serial_names_only) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (serial_names_only) {
      // The device directory holds much besides serial adapters: "ttyUSB0" passes, "ttyS0" is
      // skipped.
      if (!is_valid_utf8(name) || !(name.starts_with("ttyUSB") || name.starts_with("ttyACM"))) continue;
    }
    out.push_back((std::filesystem::path(dir) / name).string());
  }
}

}  // namespace

std::string DetectError::message() const {
  switch (kind) {
    case Kind::NoCandidates: return "no serial device found in any candidate location";
    case Kind::NoneResponded: return "candidates existed but none responded to Open at any supported baud";
    case Kind::PathNotUtf8: return "path is not valid UTF-8";
    case Kind::OpenFailed: return "open failed: " + detail;
    case Kind::Timeout: return "timed out waiting for response";
    case Kind::ChangeBaudrateTimeout: return "timed out waiting for ChangeBaudrate reply";
    case Kind::Io: return "I/O error: " + detail;
    case Kind::Framing: return "bad response framing: " + detail;
    // The width of 6 counts the "0x", so a parameter of 9 prints as 0x0009.
    case Kind::Refused: return fmt::format("reader NACKed ChangeBaudrate (parameter {:#06x})", parameter);
    case Kind::SilentAtNewRate: return "reader did not answer at the new rate: " + detail;
  }
  return "detection failed";
}

// By-id entries come first, so a reader listed under both names is selected by its by-id path if
// it answers there.
std::vector<std::string> list_candidates(const CandidateDirs& dirs) {
  std::vector<std::string> out;
  list_dir(dirs.by_id, out, false);
  list_dir(dirs.dev, out, true);
  return out;
}

asio::awaitable<std::expected<void, DetectError>> probe(std::string path, std::uint32_t baud, DetectTiming timing) {
  auto answer = co_await one_exchange(std::move(path), baud, DeviceCommand::Open, 0, timing);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, DetectError>{};
}

// A candidate that takes the bytes but stays silent costs the read timeout once per rate: with the
// default 500 ms and two rates, about a second for each such path.
asio::awaitable<std::expected<SerialSelection, DetectError>> detect(std::optional<std::string> pinned,
                                                                    CandidateDirs dirs, DetectTiming timing) {
  // A pinned path is not checked for existence. If it is missing, its probes fail to open and the
  // result is NoneResponded, not NoCandidates.
  const auto candidates = pinned ? std::vector<std::string>{*pinned} : list_candidates(dirs);
  if (candidates.empty()) co_return std::unexpected(DetectError{DetectError::Kind::NoCandidates, {}});
  WLOG_INFO(kDetectTarget, "probing serial devices", {"candidates", candidates.size()});
  for (const auto& path : candidates) {
    for (const auto baud : kSupportedRates) {
      WLOG_DEBUG(kDetectTarget, "probe", {"path", path}, {"baud", baud});
      auto answered = co_await probe(path, baud, timing);
      if (answered) {
        WLOG_INFO(kDetectTarget, "device responded — using this", {"path", path}, {"baud", baud});
        co_return SerialSelection{path, baud};
      }
      WLOG_DEBUG(kDetectTarget, "no response", {"path", path}, {"baud", baud},
                 {"error", answered.error().message()});
    }
  }
  // The reason each probe failed appears only in the debug log; the caller learns just that none
  // answered.
  co_return std::unexpected(DetectError{DetectError::Kind::NoneResponded, {}});
}

asio::awaitable<std::expected<void, DetectError>> negotiate(std::string path, std::uint32_t from, std::uint32_t to,
                                                               DetectTiming timing) {
  // The reply is awaited on the connection opened at the old rate. The path is copied here because
  // the confirming probe needs it again.
  auto answer = co_await one_exchange(path, from, DeviceCommand::ChangeBaudrate, to, timing);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->code == protocol::ResponseCode::Nack)
    co_return std::unexpected(DetectError{DetectError::Kind::Refused, {}, answer->parameter});
  // The connection at the old rate is closed by now; confirm at the new one.
  auto confirmed = co_await probe(std::move(path), to, timing);
  // The reader did not refuse, yet the probe at the new rate failed. The probe's own error is kept
  // only as text, so callers can tell this from a failed ChangeBaudrate exchange.
  if (!confirmed)
    co_return std::unexpected(DetectError{DetectError::Kind::SilentAtNewRate, confirmed.error().message()});
  co_return std::expected<void, DetectError>{};
}

asio::awaitable<std::expected<SerialSelection, DetectError>> settle_selection(std::optional<std::string> path,
                                                                              std::optional<std::uint32_t> baud,
                                                                              CandidateDirs dirs,
                                                                              DetectTiming timing) {
  // Runs even when a rate is configured, so a reader that answers at none of the supported rates
  // is an error despite the override.
  auto found = co_await detect(std::move(path), std::move(dirs), timing);
  if (!found) co_return std::unexpected(found.error());
  const auto detected = found->baud;

  // The configured rate is used as given, neither probed nor negotiated: a reader detected at 9600
  // with 57600 configured yields 57600.
  if (baud) {
    // This line names the configuration variable, so it belongs to the shell's target.
    WLOG_INFO(kShellTarget, "baud override provided; using env value", {"path", found->path},
              {"env_baud", *baud}, {"detected_baud", detected});
    co_return SerialSelection{found->path, *baud};
  }
  // With a target of 115200, a reader found at 9600 goes on to negotiate and one found at 115200
  // returns here.
  if (detected >= kTargetRate) {
    WLOG_DEBUG(kDetectTarget, "already at target baud — no negotiation needed", {"baud", detected});
    co_return *found;
  }
  auto negotiated = co_await negotiate(found->path, detected, kTargetRate, timing);
  if (negotiated) {
    WLOG_INFO(kDetectTarget, "baud negotiated", {"from", detected}, {"to", kTargetRate});
    co_return SerialSelection{found->path, kTargetRate};
  }
  WLOG_WARN(kDetectTarget, "baud negotiation failed — re-probing to recover",
            {"error", negotiated.error().message()}, {"from", detected}, {"to", kTargetRate});
  // After a failure the reader may be at either rate: it may have switched although its reply was
  // lost, or never have switched at all. So every supported rate is tried again, on the path
  // already found.
  for (const auto rate : kSupportedRates) {
    if (co_await probe(found->path, rate, timing)) {
      WLOG_WARN(kDetectTarget, "staying at re-probed baud after failed negotiation", {"baud", rate});
      co_return SerialSelection{found->path, rate};
    }
  }
  WLOG_WARN(kDetectTarget, "no response at any rate after failed negotiation — keeping detected baud",
            {"baud", detected});
  co_return *found;
}

}  // namespace whorlnode::detect
