#pragma once
// Who is this, is this user enabled, and what is this user's document.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "support/common_types.hpp"

namespace whorlnode::resolver {

struct ByUserId {
  UserId user_id;
};
struct ByBadge {
  std::string badge;
  std::string contract;
};
using ResolveInput = std::variant<ByUserId, ByBadge>;

struct ResolvedUser {
  UserId user_id;
  std::optional<std::string> name;
};

struct ResolverError {
  enum class Kind : std::uint8_t { UserNotFound, BadgeNotFound, UserDisabled, InputMismatch, Backend, MissingDatabase };
  Kind kind = Kind::Backend;
  std::string user_id;   // UserNotFound, UserDisabled
  std::string badge;     // BadgeNotFound
  std::string contract;  // BadgeNotFound
  std::string text;      // InputMismatch: what was expected; Backend: the inner error's text;
                         // MissingDatabase: the database's name

  static ResolverError user_not_found(std::string id) { return {Kind::UserNotFound, std::move(id), {}, {}, {}}; }
  static ResolverError badge_not_found(std::string badge, std::string contract) {
    return {Kind::BadgeNotFound, {}, std::move(badge), std::move(contract), {}};
  }
  static ResolverError user_disabled(std::string id) { return {Kind::UserDisabled, std::move(id), {}, {}, {}}; }
  static ResolverError input_mismatch(std::string expected) { return {Kind::InputMismatch, {}, {}, {}, std::move(expected)}; }
  static ResolverError backend(std::string inner) { return {Kind::Backend, {}, {}, {}, std::move(inner)}; }
  // The users or credentials database itself is missing (a misnamed
  // database): nobody can be looked up, which is not the same as "not found".
  static ResolverError missing_database(std::string db) { return {Kind::MissingDatabase, {}, {}, {}, std::move(db)}; }

  std::string message() const;
};

template <class T>
using ResolverResult = std::expected<T, ResolverError>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual asio::awaitable<ResolverResult<ResolvedUser>> resolve(ResolveInput input) = 0;
  virtual asio::awaitable<ResolverResult<bool>> is_enabled(UserId user) = 0;
  // `is_enabled` of each of `users`, read together: one answer per user, in
  // the order given. A read that fails gives its error as the answer of every
  // user it covered.
  virtual asio::awaitable<std::vector<ResolverResult<bool>>> is_enabled_many(std::vector<UserId> users) = 0;
  virtual asio::awaitable<ResolverResult<std::optional<nlohmann::json>>> fetch_user_doc(UserId user) = 0;
  virtual std::string debug_string() const = 0;
};

}  // namespace whorlnode::resolver
