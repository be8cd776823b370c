#pragma once
// A reader simulator on a pseudo-terminal for tests, with an io_context to run
// the transport's coroutines to completion.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "driver/serial_port.hpp"
#include "driver/transport.hpp"
#include "reader-sim/simulator.hpp"

namespace whorlnode::testing {

// Runs `task` on `io` until it finishes and returns its result (rethrows).
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e)
      failure = e;
    else
      result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

class SimFixture : public ::testing::Test {
 protected:
  reader_sim::Simulator sim;
  asio::io_context io;

  std::string path() const { return sim.device_path(); }
  std::uint32_t baud() const { return sim.baud(); }

  // The simulator's port opened at its current speed (fails the test otherwise).
  driver::SerialPort open_port() const;
  driver::SerialTransport make_transport(driver::TransportTiming timing = {});

  template <class T>
  T run(asio::awaitable<T> task) {
    return run_on(io, std::move(task));
  }
};

}  // namespace whorlnode::testing
