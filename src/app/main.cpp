// Process entry: logging, the event loop, the service body, the exit status.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app/command_line.hpp"
#include "app/config.hpp"
#include "app/startup.hpp"
#include "mqtt/connect_security.hpp"
#include "support/log.hpp"

int main(int argc, char** argv) {
  whorlnode::mqtt::keep_openssl_until_exit();
  using namespace whorlnode;
  // --version and --help answer before anything is read or opened.
  const char* const* first_arg = argv + 1;
  if (auto status = app::answer_command_line({first_arg, static_cast<std::size_t>(argc - 1)}, stdout, stderr)) {
    std::fflush(stdout);
    return *status;
  }
  // The process comes to hold the CouchDB and MQTT passwords: no core file
  // may carry them to the disk, and no other process of the same user may
  // read its memory (a non-dumpable process cannot be traced or read through
  // /proc by one).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Every setting, read once; a value that does not parse ends the process
  // here, before anything is logged or contacted.
  auto config = app::read_config(app::process_env());
  if (!config) {
    log::init(config.error().log_filter);
    int status = app::report_outcome(std::unexpected(config.error().message()));
    std::fflush(stdout);
    return status;
  }
  log::init(config->log_filter);
  app::warn_about_password_files(app::process_env());

  // One event loop runs every task of the service; blocking HTTP work runs on
  // its own small thread pool.
  asio::io_context loop;
  std::optional<app::ServiceResult> outcome;
  asio::co_spawn(loop, app::run_service(std::move(*config)),
                 [&](std::exception_ptr error, app::ServiceResult result) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       result = std::unexpected(std::string(e.what()));
                     } catch (...) {
                       result = std::unexpected(std::string("service body ended abnormally"));
                     }
                   }
                   outcome = std::move(result);
                   loop.stop();
                 });
  loop.run();

  int status = app::report_outcome(outcome ? *outcome : app::ServiceResult(std::unexpected(std::string("event loop stopped"))));
  // Leaving drops every task where it stands: no reader Close, no MQTT
  // disconnect, no waiting for an HTTP long-poll in flight.
  std::fflush(stdout);
  std::_Exit(status);
}
