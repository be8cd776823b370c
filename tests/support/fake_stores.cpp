/*
 * Keeps enrollments, templates and users in memory and answers the store interfaces from them.
 * Each interface operation first asks its FaultPlan, which logs the call and may make it fail
 * before any data is read or changed. The plain methods such as put, set and add_user skip the
 * plan, so tests can arrange and check state without using up faults. The operations are
 * coroutines that start only when awaited, so a call is logged at that point and not when the
 * awaitable is made. There are no locks here.
 */
#include "support/fake_stores.hpp"

#include <algorithm>

namespace whorlnode::testing {

using storage::Enrollment;
using storage::StorageError;
using storage::StorageResult;

// Entries are tried in the order they were added, and the first match is used up by one. After
// fail_next(1, "insert") and fail_next(2), an insert uses the first entry, and the next two calls
// of any name use the second. Failed calls are logged too.
bool FaultPlan::take(const std::string& operation) {
  calls_.push_back(operation);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!it->first.empty() && it->first != operation) continue;
    // Erasing invalidates the iterator, which is fine only because the function returns at once.
    if (--it->second == 0) pending_.erase(it);
    return true;
  }
  return false;
}

// ---- FakeStorage ---------------------------------------------------------------

namespace {
StorageError storage_fault() { return StorageError::backend(std::string(FakeStorage::kFaultText)); }
}  // namespace

FakeStorage::FakeStorage(std::vector<Enrollment> initial) {
  for (auto& e : initial) put(std::move(e));
}

// Keeps the two maps mirror images, with one slot per user and one user per slot, by evicting
// whatever clashes. With a in slot 3 and b in slot 5, putting a into slot 5 drops b, frees slot 3
// and leaves only a in 5. Putting a user into its own slot again just replaces the record.
void FakeStorage::put(Enrollment enrollment) {
  if (auto old = by_slot_.find(enrollment.position); old != by_slot_.end()) by_user_.erase(old->second.user_id);
  if (auto old = by_user_.find(enrollment.user_id); old != by_user_.end()) by_slot_.erase(old->second);
  // Written first, because the next line moves the enrollment away.
  by_user_[enrollment.user_id] = enrollment.position;
  by_slot_[enrollment.position] = std::move(enrollment);
}

// The map is ordered, so records come out by ascending slot and not by time of insertion.
std::vector<Enrollment> FakeStorage::records() const {
  std::vector<Enrollment> out;
  for (const auto& [slot, e] : by_slot_) out.push_back(e);
  return out;
}

std::optional<Enrollment> FakeStorage::at(SlotPosition slot) const {
  auto it = by_slot_.find(slot);
  if (it == by_slot_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<StorageResult<std::vector<Enrollment>>> FakeStorage::list_all() {
  if (faults_.take("list_all")) co_return std::unexpected(storage_fault());
  co_return records();
}

asio::awaitable<StorageResult<std::optional<Enrollment>>> FakeStorage::get_by_position(SlotPosition slot) {
  if (faults_.take("get_by_position")) co_return std::unexpected(storage_fault());
  co_return at(slot);
}

asio::awaitable<StorageResult<std::optional<Enrollment>>> FakeStorage::get_by_user(UserId user) {
  if (faults_.take("get_by_user")) co_return std::unexpected(storage_fault());
  auto it = by_user_.find(user);
  // A user without an enrollment is a successful, empty answer, not an error.
  if (it == by_user_.end()) co_return std::optional<Enrollment>{};
  co_return at(it->second);
}

asio::awaitable<StorageResult<void>> FakeStorage::insert(Enrollment enrollment) {
  if (faults_.take("insert")) co_return std::unexpected(storage_fault());
  // Unlike put, insert refuses a clash and changes nothing. The slot is checked first, so when
  // both the slot and the user are taken the error is slot_occupied.
  if (by_slot_.contains(enrollment.position)) co_return std::unexpected(StorageError::slot_occupied(enrollment.position));
  if (by_user_.contains(enrollment.user_id)) {
    co_return std::unexpected(StorageError::user_already_enrolled(enrollment.user_id));
  }
  put(std::move(enrollment));
  co_return StorageResult<void>{};
}

// Deleting an empty slot succeeds, so repeating a delete does no harm.
asio::awaitable<StorageResult<void>> FakeStorage::delete_by_position(SlotPosition slot) {
  if (faults_.take("delete_by_position")) co_return std::unexpected(storage_fault());
  if (auto it = by_slot_.find(slot); it != by_slot_.end()) {
    // The user entry goes first, since its key is read through the iterator that the next line
    // invalidates.
    by_user_.erase(it->second.user_id);
    by_slot_.erase(it);
  }
  co_return StorageResult<void>{};
}

asio::awaitable<StorageResult<void>> FakeStorage::delete_by_user(UserId user) {
  if (faults_.take("delete_by_user")) co_return std::unexpected(storage_fault());
  if (auto it = by_user_.find(user); it != by_user_.end()) {
    by_slot_.erase(it->second);
    by_user_.erase(it);
  }
  co_return StorageResult<void>{};
}

asio::awaitable<StorageResult<void>> FakeStorage::cache_template(UserId user, Bytes bytes) {
  if (faults_.take("cache_template")) co_return std::unexpected(storage_fault());
  // The slot surely exists because the maps mirror each other, so the index operator does not
  // create a record. For an unknown user the bytes are dropped and the call still succeeds.
  if (auto it = by_user_.find(user); it != by_user_.end()) by_slot_[it->second].template_bytes = std::move(bytes);
  co_return StorageResult<void>{};
}

asio::awaitable<StorageResult<std::optional<SlotPosition>>> FakeStorage::find_free_slot() {
  if (faults_.take("find_free_slot")) co_return std::unexpected(storage_fault());
  // Finds the lowest gap by walking the slots in ascending order. With 0, 1 and 3 taken, candidate
  // goes to 2, differs from 3 and is the answer. With no gap it ends one past the last taken slot.
  std::uint32_t candidate = 0;
  for (const auto& [slot, e] : by_slot_) {
    if (slot != candidate) break;
    ++candidate;
  }
  // Every slot is taken, which is reported as an empty success and not as an error.
  if (candidate >= kSlotCount) co_return std::optional<SlotPosition>{};
  co_return std::optional<SlotPosition>(static_cast<SlotPosition>(candidate));
}

asio::awaitable<StorageResult<std::uint64_t>> FakeStorage::count() {
  if (faults_.take("count")) co_return std::unexpected(storage_fault());
  co_return static_cast<std::uint64_t>(by_slot_.size());
}

// ---- FakeTemplateStore -----------------------------------------------------------

namespace {
template_store::TemplateStoreError store_fault() {
  return template_store::TemplateStoreError{std::string(FakeTemplateStore::kFaultText)};
}
}  // namespace

void FakeTemplateStore::set(UserId user, Bytes template_bytes) {
  // Setting a template also switches a disabled user back on, which save never does.
  disabled_.erase(user);
  for (auto& t : templates_) {
    if (t.user_id == user) {
      // Replaced in place, so the user keeps its position in the list.
      t.template_bytes = std::move(template_bytes);
      return;
    }
  }
  templates_.push_back({std::move(user), std::move(template_bytes)});
}

// Leaves the disabled mark alone: a disabled user stays disabled after this.
void FakeTemplateStore::remove(const UserId& user) {
  std::erase_if(templates_, [&](const auto& t) { return t.user_id == user; });
}

std::optional<Bytes> FakeTemplateStore::template_of(const UserId& user) const {
  for (const auto& t : templates_) {
    if (t.user_id == user) return t.template_bytes;
  }
  return std::nullopt;
}

asio::awaitable<template_store::TemplateStoreResult<std::optional<Bytes>>> FakeTemplateStore::get(UserId user) {
  if (faults_.take("get")) co_return std::unexpected(store_fault());
  co_return template_of(user);
}

asio::awaitable<std::vector<template_store::TemplateAnswer>> FakeTemplateStore::get_many(std::vector<UserId> users) {
  std::vector<template_store::TemplateAnswer> answers;
  if (faults_.take("get_many")) {
    // One error per user, so the answers still match the users by index.
    for (std::size_t i = 0; i < users.size(); ++i) answers.emplace_back(std::unexpected(store_fault()));
    co_return answers;
  }
  for (auto& user : users) {
    // The batch is read now; a per-user fault shows when its answer is taken.
    auto found = template_of(user);
    // The template is captured now, so a later set or remove does not change this answer. The
    // fault check waits until the answer is taken, and each taken answer logs its own "get". The
    // closure holds the store's address, so the store must outlive the answers.
    auto answer = [this, found = std::move(found)]() -> asio::awaitable<template_store::TemplateAnswer::Result> {
      if (faults_.take("get")) co_return std::unexpected(store_fault());
      co_return found;
    };
    answers.emplace_back(template_store::TemplateAnswer::Deferred(std::move(answer)));
  }
  co_return answers;
}

asio::awaitable<template_store::TemplateStoreResult<void>> FakeTemplateStore::save(UserId user, Bytes template_bytes) {
  if (faults_.take("save")) co_return std::unexpected(store_fault());
  // Must come before set, which would clear the mark and let the save through.
  if (disabled_.contains(user))
    co_return std::unexpected(template_store::TemplateStoreError{"template of " + user + " is disabled"});
  set(std::move(user), std::move(template_bytes));
  co_return template_store::TemplateStoreResult<void>{};
}

asio::awaitable<template_store::TemplateStoreResult<std::vector<template_store::StoredTemplate>>>
FakeTemplateStore::list() {
  if (faults_.take("list")) co_return std::unexpected(store_fault());
  co_return templates_;
}

asio::awaitable<template_store::TemplateStoreResult<bool>> FakeTemplateStore::is_disabled(UserId user) {
  if (faults_.take("is_disabled")) co_return std::unexpected(store_fault());
  co_return disabled_.contains(user);
}

// Works for a user without a template too. The removal makes get and list pass over the user, and
// the mark makes save refuse it.
void FakeTemplateStore::disable(const UserId& user) {
  remove(user);
  disabled_.insert(user);
}

asio::awaitable<template_store::TemplateStoreResult<bool>> FakeTemplateStore::has_any() {
  if (faults_.take("has_any")) co_return std::unexpected(store_fault());
  // Disabled and unusable documents count as well, so false means that there is no document of any
  // kind.
  co_return !templates_.empty() || !disabled_.empty() || unusable_documents_ > 0;
}

// ---- FakeResolver ------------------------------------------------------------------

using resolver::ResolverError;
using resolver::ResolverResult;

namespace {
ResolverError resolver_fault() { return ResolverError::backend(std::string(FakeResolver::kFaultText)); }

std::optional<std::string> name_of(const nlohmann::json& document, const char* key) {
  // The checks run from left to right: the key is looked up only in an object and read only if
  // present. A value that is not a string, null included, gives no name.
  if (document.is_object() && document.contains(key) && document[key].is_string()) {
    return document[key].get<std::string>();
  }
  return std::nullopt;
}
}  // namespace

void FakeResolver::add_user(UserId user, bool enabled, std::optional<nlohmann::json> document) {
  // Built before the next line moves user away, because the default document needs the id. Adding
  // an existing user replaces both its flag and its document.
  nlohmann::json doc = document ? std::move(*document) : nlohmann::json{{"_id", user}};
  users_[std::move(user)] = User{enabled, std::move(doc)};
}

// The user must have been added before, since at throws for an unknown id.
void FakeResolver::set_enabled(const UserId& user, bool enabled) { users_.at(user).enabled = enabled; }

void FakeResolver::add_badge(std::string badge, std::string contract, std::optional<UserId> user) {
  // Without a given user, contract "c1" and badge "7" yield the id "c1::7". This must come before
  // the last line, which moves both strings away.
  UserId id = user ? std::move(*user) : contract + "::" + badge;
  // Ensures that each badge points to a known user, which resolve relies on. A user that already
  // exists keeps its flag and document.
  if (!users_.contains(id)) add_user(id);
  badges_[{std::move(contract), std::move(badge)}] = std::move(id);
}

asio::awaitable<ResolverResult<resolver::ResolvedUser>> FakeResolver::resolve(resolver::ResolveInput input) {
  if (faults_.take("resolve")) co_return std::unexpected(resolver_fault());
  if (auto* by_id = std::get_if<resolver::ByUserId>(&input)) {
    // The mode is checked before any lookup, so the wrong kind of input gives a mismatch even for
    // a user that exists.
    if (mode_ == Mode::Vord) co_return std::unexpected(ResolverError::input_mismatch("badge+contract (vord mode)"));
    auto it = users_.find(by_id->user_id);
    if (it == users_.end()) co_return std::unexpected(ResolverError::user_not_found(by_id->user_id));
    // Only the lookup by id refuses a disabled user. A badge of a disabled user still resolves
    // below, and is_enabled then answers false for it.
    if (!it->second.enabled) co_return std::unexpected(ResolverError::user_disabled(by_id->user_id));
    co_return resolver::ResolvedUser{it->first, name_of(it->second.document, "name")};
  }
  auto& by_badge = std::get<resolver::ByBadge>(input);
  if (mode_ == Mode::Normal) co_return std::unexpected(ResolverError::input_mismatch("user_id (normal mode)"));
  auto it = badges_.find({by_badge.contract, by_badge.badge});
  if (it == badges_.end()) co_return std::unexpected(ResolverError::badge_not_found(by_badge.badge, by_badge.contract));
  // Cannot throw, as add_badge creates the user and no method removes one.
  const auto& user = users_.at(it->second);
  co_return resolver::ResolvedUser{it->second, name_of(user.document, "user_name")};
}

// Shared by the single and the batch query, so a batch of three logs "is_enabled_many" and then
// "is_enabled" three times. A fault for "is_enabled" therefore hits one user within the batch.
ResolverResult<bool> FakeResolver::enabled_answer(const UserId& user) {
  if (faults_.take("is_enabled")) return std::unexpected(resolver_fault());
  auto it = users_.find(user);
  // An unknown user counts as not enabled and is not an error.
  return it != users_.end() && it->second.enabled;
}

asio::awaitable<ResolverResult<bool>> FakeResolver::is_enabled(UserId user) { co_return enabled_answer(user); }

asio::awaitable<std::vector<ResolverResult<bool>>> FakeResolver::is_enabled_many(std::vector<UserId> users) {
  std::vector<ResolverResult<bool>> answers;
  if (faults_.take("is_enabled_many")) {
    // A failed batch still holds one answer per user, and no "is_enabled" call is logged for it.
    answers.assign(users.size(), std::unexpected(resolver_fault()));
    co_return answers;
  }
  for (const auto& user : users) answers.push_back(enabled_answer(user));
  co_return answers;
}

asio::awaitable<ResolverResult<std::optional<nlohmann::json>>> FakeResolver::fetch_user_doc(UserId user) {
  if (faults_.take("fetch_user_doc")) co_return std::unexpected(resolver_fault());
  auto it = users_.find(user);
  if (it == users_.end()) co_return std::optional<nlohmann::json>{};
  // The document is returned whether or not the user is enabled.
  co_return std::optional<nlohmann::json>(it->second.document);
}

}  // namespace whorlnode::testing
