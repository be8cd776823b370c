/*
 * Renders session marks and time points as text.
 */
#include "status/status_board.hpp"

#include <ctime>

#include <fmt/format.h>

namespace whorlnode::status {

std::string_view session_name(Session session) {
  switch (session) {
    case Session::Identifying: return "identifying";
    case Session::Enrolling: return "enrolling";
    // Leaves the switch for the shared return, which also covers values outside the enum.
    case Session::None: break;
  }
  return "none";
}

std::string utc_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  // tm counts years from 1900 and months from 0: 126 and 11 print as 2026-12.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace whorlnode::status
