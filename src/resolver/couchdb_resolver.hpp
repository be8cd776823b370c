#pragma once
// Resolvers backed by CouchDB document reads: NormalResolver knows users by the
// id of their users-database document; VordResolver knows them by badge and
// contract through the credentials database ("{contract}::{badge}").

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/thread_pool.hpp>

#include "couchdb/database.hpp"
#include "resolver/resolver.hpp"

namespace whorlnode::resolver {

inline constexpr std::string_view kResolverLogTarget = "whorlnode::resolver::couchdb";

class NormalResolver final : public Resolver {
 public:
  // Fails only when the HTTP client cannot be built.
  static std::expected<std::shared_ptr<NormalResolver>, couchdb::HttpError> create(
      std::string base_url, std::string db, std::shared_ptr<asio::thread_pool> pool = couchdb::default_pool());

  asio::awaitable<ResolverResult<ResolvedUser>> resolve(ResolveInput input) override;
  asio::awaitable<ResolverResult<bool>> is_enabled(UserId user) override;
  asio::awaitable<std::vector<ResolverResult<bool>>> is_enabled_many(std::vector<UserId> users) override;
  asio::awaitable<ResolverResult<std::optional<nlohmann::json>>> fetch_user_doc(UserId user) override;
  std::string debug_string() const override;

  explicit NormalResolver(couchdb::Database database) : database_(std::move(database)) {}

 private:
  couchdb::Database database_;
};

class VordResolver final : public Resolver {
 public:
  static std::expected<std::shared_ptr<VordResolver>, couchdb::HttpError> create(
      std::string base_url, std::string db, std::shared_ptr<asio::thread_pool> pool = couchdb::default_pool());

  // The contract in force: users of other contracts then count as not enabled.
  // Set once at start-up, before the resolver is shared.
  void set_contract(std::optional<std::string> contract) { contract_ = std::move(contract); }
  const std::optional<std::string>& contract() const { return contract_; }

  asio::awaitable<ResolverResult<ResolvedUser>> resolve(ResolveInput input) override;
  asio::awaitable<ResolverResult<bool>> is_enabled(UserId user) override;
  asio::awaitable<std::vector<ResolverResult<bool>>> is_enabled_many(std::vector<UserId> users) override;
  asio::awaitable<ResolverResult<std::optional<nlohmann::json>>> fetch_user_doc(UserId user) override;
  std::string debug_string() const override;

  explicit VordResolver(couchdb::Database database) : database_(std::move(database)) {}

 private:
  // With a contract in force, an id of another contract is not asked about.
  bool outside_contract(const UserId& user) const;

  couchdb::Database database_;
  std::optional<std::string> contract_;
};

}  // namespace whorlnode::resolver
