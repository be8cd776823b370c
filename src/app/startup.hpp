#pragma once
// The service body: start-up in its fixed order, then supervision until the
// interrupt signal, the dispatcher's end or the broker's end.

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "app/config.hpp"
#include "detect/detect.hpp"

namespace whorlnode::app {

// Where detection looks for devices; the service uses the real directories.
struct StartupOptions {
  detect::CandidateDirs candidate_dirs;
};

// Success, or the display text of the error that ended the service.
using ServiceResult = std::expected<void, std::string>;

asio::awaitable<ServiceResult> run_service(EnvLookup env, StartupOptions options = {});

// Writes the final line and gives the exit status: 0 with "shutdown clean",
// 1 with "fatal error".
int report_outcome(const ServiceResult& result);

}  // namespace whorlnode::app
