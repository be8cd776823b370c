/*
 * Keeps logins and failure counts in memory only, so a restart ends every session and forgets
 * every failure. A token from open is what find and close look up. LoginThrottle refuses nothing
 * by itself: its caller asks allowed first, then reports failed or succeeded. Each class guards
 * its map with its own mutex, and times come from the steady clock, so setting the wall clock
 * expires nothing.
 */
#include "console/sessions.hpp"

#include <array>
#include <iterator>
#include <stdexcept>

#include <openssl/rand.h>

namespace whorlnode::console {

std::string Sessions::open(const Account& account) {
  std::array<unsigned char, 32> bytes{};
  // The array starts as zeros, so carrying on after a failure could hand out a predictable token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes for a session");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (auto b : bytes) {
    // Byte 0x3f gives '3' then 'f', so a token has 64 characters.
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Sessions left to idle out are dropped here rather than by a timer.
  std::erase_if(sessions_, [&](const auto& s) { return now - s.second.last_used > idle_limit_; });
  sessions_.insert_or_assign(token, Entry{account, now});
  return token;
}

std::optional<Account> Sessions::find(std::string_view token) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  if (now - it->second.last_used > idle_limit_) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last_used = now;
  // Returned as a copy, so it stays valid after the entry is erased.
  return it->second.account;
}

void Sessions::close(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(token); it != sessions_.end()) sessions_.erase(it);
}

// Call with mutex_ held.
void LoginThrottle::prune(std::deque<Clock::time_point>& times, Clock::time_point now) const {
  while (!times.empty() && now - times.front() > window_) times.pop_front();
}

bool LoginThrottle::allowed(const std::string& remote) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(remote);
  if (it == failures_.end()) return true;
  prune(it->second, Clock::now());
  // With the default limit of 5, four recent failures still pass and five do not.
  return it->second.size() < limit_;
}

void LoginThrottle::failed(const std::string& remote) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Keeps the table from growing without end under many addresses.
  if (failures_.size() > 10000) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      prune(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
  }
  failures_[remote].push_back(now);
}

void LoginThrottle::succeeded(const std::string& remote) {
  std::lock_guard lock(mutex_);
  failures_.erase(remote);
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto end = header.find(';');
    auto pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // Only the first '=' splits, so a value may itself hold '='.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace whorlnode::console
