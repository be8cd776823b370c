#pragma once
// The console's accounts: the users file (one line per account, the password
// kept only as a salted PBKDF2-SHA256 hash), checking a login against it, and
// the `passwd` command's way of adding or replacing a line.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/site.hpp"

namespace whorlnode::console {

// What a new line is hashed with: slow enough to make guessing from a stolen
// file expensive, quick enough for a login (a tenth of a second or so).
inline constexpr std::uint32_t kNewLineIterations = 200000;

struct UserLine {
  std::string name;
  Role role = Role::Viewer;
  std::uint32_t iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

// A user name that fits a line: not empty, no ':' and no control character.
bool valid_user_name(std::string_view name);

// One line of the file ("USER:ROLE:pbkdf2-sha256:ITERATIONS:SALT_B64:HASH_B64"),
// or why it is not one.
std::expected<UserLine, std::string> parse_user_line(std::string_view line);
// A new line for `password`, with a fresh random salt.
std::string make_user_line(const std::string& name, Role role, std::string_view password,
                           std::uint32_t iterations = kNewLineIterations);

class Accounts {
 public:
  Accounts() : Accounts(std::vector<UserLine>{}) {}
  explicit Accounts(std::vector<UserLine> lines);

  // The account when the password is right. An unknown user costs the same
  // hashing as a known one, so the time taken does not tell which names exist.
  std::optional<Account> check(std::string_view user, std::string_view password) const;
  std::size_t size() const { return users_.size(); }

 private:
  std::map<std::string, UserLine, std::less<>> users_;
  UserLine nobody_;  // what an unknown name is checked against
};

// The users file; an error names the file and the line ("FILE:3: ...").
std::expected<Accounts, std::string> load_accounts(const std::string& path);

// Whether group or others may read the file (worth a warning: the hashes
// can be attacked offline).
bool readable_by_others(const std::string& path);

// Adds USER's line or replaces it (keeping every other line as it was), the
// new file written beside the old and renamed over it, mode 600. Without a
// role the user keeps theirs, and a new user is a viewer.
std::expected<void, std::string> set_password(const std::string& path, const std::string& user,
                                              std::optional<Role> role, std::string_view password,
                                              std::uint32_t iterations = kNewLineIterations);

}  // namespace whorlnode::console
