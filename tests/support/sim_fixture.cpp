/*
 * Opens the simulator's device and wraps it in a transport on the fixture's io_context.
 */
#include "support/sim_fixture.hpp"

namespace whorlnode::testing {

driver::SerialPort SimFixture::open_port() const {
  auto port = driver::SerialPort::open(path(), baud());
  if (!port) {
    // Only records the failure; the caller goes on with a default-constructed port.
    ADD_FAILURE() << "cannot open " << path() << ": " << port.error();
    return {};
  }
  return std::move(*port);
}

driver::SerialTransport SimFixture::make_transport(driver::TransportTiming timing) {
  return driver::SerialTransport(io.get_executor(), open_port(), timing);
}

}  // namespace whorlnode::testing
