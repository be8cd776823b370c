#pragma once
// Whole-frame writes and exact reads on a descriptor, each under one deadline.
// The deadline is a timer raced with the I/O; both report errors as values so
// an I/O failure is not hidden behind the timer, and the loser is cancelled
// and awaited before returning.

#include <chrono>
#include <cstddef>
#include <expected>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "driver/error.hpp"
#include "support/common_types.hpp"

namespace whorlnode::driver {

// Io or Timeout on failure.
asio::awaitable<std::expected<void, DriverError>> bounded_write(asio::posix::stream_descriptor& stream, Bytes frame,
                                                                std::chrono::milliseconds timeout);
// Exactly `count` bytes; on time-out the bytes already read are lost.
asio::awaitable<std::expected<Bytes, DriverError>> bounded_read(asio::posix::stream_descriptor& stream,
                                                                std::size_t count, std::chrono::milliseconds timeout);

}  // namespace whorlnode::driver
