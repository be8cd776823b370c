/*
 * Keeps console logins in a text file of colon-separated lines and checks passwords against it.
 * Loading parses the lines into UserLine values for an Accounts, which finds a name in its map and
 * hashes the offered password again with that line's salt and iteration count. Changing a password
 * works on the file alone: the old lines are read, a new one is appended and the result is swapped
 * in by a rename. An Accounts already loaded does not see the change until the file is loaded
 * again.
 */
#include "console/accounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace whorlnode::console {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// EVP_EncodeBlock writes a closing NUL after the text, so the buffer is one byte longer than the
// Base64 and is cut to the returned length. A 16-byte salt gets 4 * 6 + 1 = 25 bytes and ends as
// 24 characters.
std::string base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the padding's zero bytes; drop them.
  std::size_t size = static_cast<std::size_t>(n);
  // Each '=' stands for one byte that is not data: 24 characters ending in "==" decode to 18 bytes
  // and shrink to the 16 that were encoded.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

std::vector<unsigned char> pbkdf2(std::string_view password, const std::vector<unsigned char>& salt,
                                  std::uint32_t iterations, std::size_t size) {
  std::vector<unsigned char> out(size);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data());
  return out;
}

// The parts are views into `text`, whose buffer must outlive them. Empty fields are kept, so
// "a::b" gives "a", "" and "b" and a missing field cannot shift the later ones.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool ignored(std::string_view line) {
  auto first = line.find_first_not_of(" \t\r");
  return first == std::string_view::npos || line[first] == '#';
}

}  // namespace

bool valid_user_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  // Read as unsigned, bytes from 0x80 up pass, so UTF-8 names are allowed; as a signed char they
  // would be negative and fall under 0x20.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == ':') return false;
  return true;
}

std::expected<UserLine, std::string> parse_user_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto parts = split(line, ':');
  if (parts.size() != 6) return std::unexpected("expected USER:ROLE:pbkdf2-sha256:ITERATIONS:SALT:HASH");
  UserLine u;
  if (!valid_user_name(parts[0])) return std::unexpected("the user name is empty or holds a control character");
  u.name = std::string(parts[0]);
  auto role = role_of_name(parts[1]);
  if (!role) return std::unexpected("unknown role '" + std::string(parts[1]) + "' (operator or viewer)");
  u.role = *role;
  if (parts[2] != kScheme) return std::unexpected("unknown hash '" + std::string(parts[2]) + "' (pbkdf2-sha256)");
  auto [end, ec] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), u.iterations);
  // from_chars stops at the first character that is no digit, so the end is compared too, or
  // "2000x" would pass as 2000. The upper bound also keeps the count within the int that pbkdf2()
  // casts it to.
  if (ec != std::errc{} || end != parts[3].data() + parts[3].size() || u.iterations < 1000 || u.iterations > 100000000)
    return std::unexpected("the iteration count must be a number from 1000 to 100000000");
  auto salt = unbase64(parts[4]);
  if (!salt || salt->size() < 8) return std::unexpected("the salt is not Base64 of at least 8 bytes");
  auto hash = unbase64(parts[5]);
  if (!hash || hash->size() < 16) return std::unexpected("the hash is not Base64 of at least 16 bytes");
  u.salt = std::move(*salt);
  u.hash = std::move(*hash);
  return u;
}

std::string make_user_line(const std::string& name, Role role, std::string_view password, std::uint32_t iterations) {
  std::vector<unsigned char> salt(kSaltBytes);
  // set_password() gets here before it opens its temporary file, so this throw leaves the users
  // file as it was.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw std::runtime_error("no random bytes for a salt");
  const auto hash = pbkdf2(password, salt, iterations, kHashBytes);
  return name + ":" + std::string(role_name(role)) + ":" + std::string(kScheme) + ":" + std::to_string(iterations) +
         ":" + base64(salt) + ":" + base64(hash);
}

Accounts::Accounts(std::vector<UserLine> lines)
    : nobody_{"", Role::Viewer, kNewLineIterations, std::vector<unsigned char>(kSaltBytes, 0x5a),
              std::vector<unsigned char>(kHashBytes, 0)} {
  // An unknown name is hashed at the cost the file's lines have, so that it
  // takes as long as a wrong password.
  if (!lines.empty()) nobody_.iterations = lines.front().iterations;
  for (auto& line : lines) users_.insert_or_assign(line.name, std::move(line));
}

std::optional<Account> Accounts::check(std::string_view user, std::string_view password) const {
  auto it = users_.find(user);
  const UserLine& line = it != users_.end() ? it->second : nobody_;
  // Hashed before the lookup's result is acted on. The length comes from the stored hash, so the
  // comparison below stays within both buffers.
  const auto hash = pbkdf2(password, line.salt, line.iterations, line.hash.size());
  const bool same = CRYPTO_memcmp(hash.data(), line.hash.data(), hash.size()) == 0;
  // A missing name is refused whatever the comparison gave, so nobody_ can never log in.
  if (it == users_.end() || !same) return std::nullopt;
  return Account{line.name, line.role};
}

std::expected<Accounts, std::string> load_accounts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot read: " + std::strerror(errno));
  std::vector<UserLine> lines;
  std::string line;
  std::size_t number = 0;
  std::map<std::string, std::size_t, std::less<>> seen;
  while (std::getline(in, line)) {
    // Skipped lines count too, so the number in an error is the one an editor shows.
    ++number;
    if (ignored(line)) continue;
    auto parsed = parse_user_line(line);
    if (!parsed) return std::unexpected(path + ":" + std::to_string(number) + ": " + parsed.error());
    if (auto [at, fresh] = seen.emplace(parsed->name, number); !fresh)
      return std::unexpected(path + ":" + std::to_string(number) + ": user '" + parsed->name + "' again (first on line " +
                             std::to_string(at->second) + ")");
    lines.push_back(std::move(*parsed));
  }
  if (in.bad()) return std::unexpected(path + ": cannot read");
  return Accounts(std::move(lines));
}

bool readable_by_others(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::expected<void, std::string> set_password(const std::string& path, const std::string& user,
                                              std::optional<Role> role, std::string_view password,
                                              std::uint32_t iterations) {
  if (!valid_user_name(user)) return std::unexpected("the user name must not be empty nor hold ':' or a control character");
  if (password.empty()) return std::unexpected("the password must not be empty");
  // The old file, when there is one; every line but the user's stays as it is.
  std::vector<std::string> lines;
  std::optional<Role> had;
  {
    std::ifstream in(path, std::ios::binary);
    // A file that does not exist yet is no error: the loop is skipped and the new line becomes the
    // whole file.
    if (!in && errno != ENOENT) return std::unexpected(path + ": cannot read: " + std::strerror(errno));
    std::string line;
    std::size_t number = 0;
    while (in && std::getline(in, line)) {
      ++number;
      if (!ignored(line)) {
        // The other lines must parse as well, so a damaged one stops the change before anything is
        // written.
        auto parsed = parse_user_line(line);
        if (!parsed) return std::unexpected(path + ":" + std::to_string(number) + ": " + parsed.error());
        if (parsed->name == user) {
          // The old line is left out and its role remembered; the new line goes to the end of the
          // file.
          had = parsed->role;
          continue;
        }
      }
      lines.push_back(line);
    }
  }
  lines.push_back(make_user_line(user, role.value_or(had.value_or(Role::Viewer)), password, iterations));
  std::string text;
  for (const auto& l : lines) text += l + "\n";

  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(temp + ": cannot write: " + std::strerror(errno));
  ::fchmod(fd, 0600);  // an older temp file may have had another mode
  std::size_t done = 0;
  while (done < text.size()) {
    // write() may take only a part: with 100 of 300 bytes written, the next turn goes on at offset
    // 100.
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is kept first, as close() and unlink() may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(temp + ": cannot write: " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the real name on an
  // incomplete file. The two calls are separate statements so that the descriptor is closed even
  // when the sync fails.
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected(temp + ": cannot write: " + why);
  }
  // Both names are in one directory, so the rename is atomic: a reader opens either the old file
  // or the complete new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected(path + ": cannot replace: " + why);
  }
  return {};
}

}  // namespace whorlnode::console
