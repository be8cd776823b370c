/*
 * Both coroutines race a whole-buffer asio operation against a steady timer with the || operator
 * and turn whichever finishes first into a value. They keep no state between calls, and the frame
 * or buffer lives in the coroutine until the race is over.
 */
#include "driver/bounded_io.hpp"

#include <variant>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace whorlnode::driver {
namespace {

using namespace asio::experimental::awaitable_operators;
// The || operator waits for the first operation that does not throw, so a thrown I/O error would
// sit out the rest of the deadline; delivered as a tuple, it counts as a finish.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// The stream is taken by reference: the caller owns it and awaits the result
// before touching it again.
asio::awaitable<std::expected<void, DriverError>> bounded_write(asio::posix::stream_descriptor& stream, Bytes frame,
                                                                std::chrono::milliseconds timeout) {
  asio::steady_timer deadline(stream.get_executor());
  deadline.expires_after(timeout);
  auto outcome = co_await (asio::async_write(stream, asio::buffer(frame), use_tuple) || deadline.async_wait(use_tuple));
  // Index 1 is the timer. Part of the frame may already have gone out by then.
  if (outcome.index() == 1) co_return std::unexpected(DriverError::timeout());
  auto [ec, written] = std::get<0>(outcome);
  if (ec) co_return std::unexpected(DriverError::from_io(ec));
  co_return std::expected<void, DriverError>{};
}

asio::awaitable<std::expected<Bytes, DriverError>> bounded_read(asio::posix::stream_descriptor& stream,
                                                                std::size_t count, std::chrono::milliseconds timeout) {
  Bytes buffer(count);
  asio::steady_timer deadline(stream.get_executor());
  deadline.expires_after(timeout);
  auto outcome = co_await (asio::async_read(stream, asio::buffer(buffer), use_tuple) || deadline.async_wait(use_tuple));
  if (outcome.index() == 1) co_return std::unexpected(DriverError::timeout());
  auto [ec, got] = std::get<0>(outcome);
  if (ec) co_return std::unexpected(DriverError::from_io(ec));
  // async_read ends without an error only once the buffer is full, so the size needs no check
  // against count.
  co_return buffer;
}

}  // namespace whorlnode::driver
