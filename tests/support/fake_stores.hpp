#pragma once
// In-memory stand-ins for the three store interfaces the dispatcher holds,
// with the same answers as the real ones and injectable backend faults.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "resolver/resolver.hpp"
#include "storage/enrollment_storage.hpp"
#include "template_store/shared_template_store.hpp"

namespace whorlnode::testing {

// Counts down injected failures per operation name ("" matches any).
class FaultPlan {
 public:
  void fail_next(std::size_t count, std::string operation = {}) { pending_.emplace_back(std::move(operation), count); }
  // Records the call and says whether it must fail.
  bool take(const std::string& operation);
  const std::vector<std::string>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }

 private:
  std::vector<std::pair<std::string, std::size_t>> pending_;
  std::vector<std::string> calls_;
};

// The enrollment cache without CouchDB. Operation names for faults and the
// call log: "list_all", "get_by_position", "get_by_user", "insert",
// "delete_by_position", "delete_by_user", "find_free_slot", "count",
// "cache_template".
class FakeStorage final : public storage::EnrollmentStorage {
 public:
  FakeStorage() = default;
  explicit FakeStorage(std::vector<storage::Enrollment> initial);

  asio::awaitable<storage::StorageResult<std::vector<storage::Enrollment>>> list_all() override;
  asio::awaitable<storage::StorageResult<std::optional<storage::Enrollment>>> get_by_position(SlotPosition slot) override;
  asio::awaitable<storage::StorageResult<std::optional<storage::Enrollment>>> get_by_user(UserId user) override;
  asio::awaitable<storage::StorageResult<void>> insert(storage::Enrollment enrollment) override;
  asio::awaitable<storage::StorageResult<void>> delete_by_position(SlotPosition slot) override;
  asio::awaitable<storage::StorageResult<void>> delete_by_user(UserId user) override;
  asio::awaitable<storage::StorageResult<std::optional<SlotPosition>>> find_free_slot() override;
  asio::awaitable<storage::StorageResult<std::uint64_t>> count() override;
  asio::awaitable<storage::StorageResult<void>> cache_template(UserId user, Bytes bytes) override;
  std::string debug_string() const override { return "FakeStorage"; }

  // Direct access for arranging and checking, without faults or call log.
  void put(storage::Enrollment enrollment);
  std::vector<storage::Enrollment> records() const;
  std::optional<storage::Enrollment> at(SlotPosition slot) const;
  std::size_t size() const { return by_slot_.size(); }

  // The next `count` calls (of `operation`, or of any) fail with Backend.
  void fail_next(std::size_t count, std::string operation = {}) { faults_.fail_next(count, std::move(operation)); }
  const std::vector<std::string>& calls() const { return faults_.calls(); }
  void clear_calls() { faults_.clear_calls(); }

  static constexpr std::string_view kFaultText = "injected storage fault";

 private:
  std::map<SlotPosition, storage::Enrollment> by_slot_;
  std::map<UserId, SlotPosition> by_user_;
  FaultPlan faults_;
};

// The shared templates database. Operation names: "get", "get_many", "save",
// "list", "has_any". A fault of "get_many" fails every answer of that batch
// (a failed request); a fault of "get" fails one user's answer, in a batch
// when that answer is taken (an unreadable document).
class FakeTemplateStore final : public template_store::SharedTemplateStore {
 public:
  asio::awaitable<template_store::TemplateStoreResult<std::optional<Bytes>>> get(UserId user) override;
  asio::awaitable<std::vector<template_store::TemplateAnswer>> get_many(std::vector<UserId> users) override;
  asio::awaitable<template_store::TemplateStoreResult<void>> save(UserId user, Bytes template_bytes) override;
  asio::awaitable<template_store::TemplateStoreResult<std::vector<template_store::StoredTemplate>>> list() override;
  asio::awaitable<template_store::TemplateStoreResult<bool>> has_any() override;
  asio::awaitable<template_store::TemplateStoreResult<bool>> is_disabled(UserId user) override;
  std::string debug_string() const override { return "FakeTemplateStore"; }

  // The user's document stays but is switched off: no template is given
  // out for it (as `remove`), and a save over it is refused.
  void disable(const UserId& user);

  // Adds or replaces a usable template (kept in insertion order).
  void set(UserId user, Bytes template_bytes);
  void remove(const UserId& user);
  std::optional<Bytes> template_of(const UserId& user) const;
  const std::vector<template_store::StoredTemplate>& templates() const { return templates_; }
  // Documents that exist but give no usable template (disabled, unreadable).
  void set_unusable_documents(std::size_t count) { unusable_documents_ = count; }

  void fail_next(std::size_t count, std::string operation = {}) { faults_.fail_next(count, std::move(operation)); }
  const std::vector<std::string>& calls() const { return faults_.calls(); }
  void clear_calls() { faults_.clear_calls(); }

  static constexpr std::string_view kFaultText = "injected template store fault";

 private:
  std::vector<template_store::StoredTemplate> templates_;
  std::set<UserId> disabled_;
  std::size_t unusable_documents_ = 0;
  FaultPlan faults_;
};

// Users and badges. Operation names: "resolve", "is_enabled",
// "is_enabled_many", "fetch_user_doc". A fault of "is_enabled_many" fails every
// answer of that batch; a fault of "is_enabled" fails one user's answer, also
// inside a batch.
class FakeResolver final : public resolver::Resolver {
 public:
  // Any accepts both inputs; Normal and Vord refuse the other mode's input
  // the way the real resolvers do.
  enum class Mode : std::uint8_t { Any, Normal, Vord };

  explicit FakeResolver(Mode mode = Mode::Any) : mode_(mode) {}

  asio::awaitable<resolver::ResolverResult<resolver::ResolvedUser>> resolve(resolver::ResolveInput input) override;
  asio::awaitable<resolver::ResolverResult<bool>> is_enabled(UserId user) override;
  asio::awaitable<std::vector<resolver::ResolverResult<bool>>> is_enabled_many(std::vector<UserId> users) override;
  asio::awaitable<resolver::ResolverResult<std::optional<nlohmann::json>>> fetch_user_doc(UserId user) override;
  std::string debug_string() const override { return "FakeResolver"; }

  // A user with its document (default {"_id": id}); "name" in the document is
  // the resolved name.
  void add_user(UserId user, bool enabled = true, std::optional<nlohmann::json> document = std::nullopt);
  void set_enabled(const UserId& user, bool enabled);
  // A badge of a contract that resolves to `user` (by default "{contract}::{badge}").
  void add_badge(std::string badge, std::string contract, std::optional<UserId> user = std::nullopt);

  void fail_next(std::size_t count, std::string operation = {}) { faults_.fail_next(count, std::move(operation)); }
  const std::vector<std::string>& calls() const { return faults_.calls(); }
  void clear_calls() { faults_.clear_calls(); }

  static constexpr std::string_view kFaultText = "injected resolver fault";

 private:
  struct User {
    bool enabled = true;
    nlohmann::json document;
  };
  resolver::ResolverResult<bool> enabled_answer(const UserId& user);

  Mode mode_;
  std::map<UserId, User> users_;
  std::map<std::pair<std::string, std::string>, UserId> badges_;  // (contract, badge) -> user
  FaultPlan faults_;
};

}  // namespace whorlnode::testing
