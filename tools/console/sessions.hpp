#pragma once
// Who is logged in: a session is a random token the browser keeps in a
// cookie, forgotten after a while without use or at logout. Beside them, a
// count of failed logins per remote address, so that guessing is slow.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "console/site.hpp"

namespace whorlnode::console {

inline constexpr std::string_view kSessionCookie = "whorlnode_session";

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Sessions(std::chrono::seconds idle_limit = std::chrono::hours(12)) : idle_limit_(idle_limit) {}

  // A fresh session's token: 32 random bytes in hex.
  std::string open(const Account& account);
  // The session's account, its idle time restarted; none when unknown or idle too long.
  std::optional<Account> find(std::string_view token);
  void close(std::string_view token);

 private:
  std::chrono::seconds idle_limit_;
  struct Entry {
    Account account;
    Clock::time_point last_used;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> sessions_;
};

// Failed logins per remote address over the last minute; past the limit,
// logins from there are refused before any password is checked.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LoginThrottle(std::size_t limit = 5, std::chrono::seconds window = std::chrono::minutes(1))
      : limit_(limit), window_(window) {}
  bool allowed(const std::string& remote);
  void failed(const std::string& remote);
  void succeeded(const std::string& remote);

 private:
  void prune(std::deque<Clock::time_point>& times, Clock::time_point now) const;
  std::size_t limit_;
  std::chrono::seconds window_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Clock::time_point>> failures_;
};

// The value of one cookie in a Cookie header, when it is there.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

}  // namespace whorlnode::console
