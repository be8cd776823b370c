#pragma once
// The shared copy of every user's template, as the dispatcher sees it.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "support/common_types.hpp"

namespace whorlnode::template_store {

struct TemplateStoreError {
  std::string inner;  // display text of the backend failure
  std::string message() const { return "template store backend error: " + inner; }
};

template <class T>
using TemplateStoreResult = std::expected<T, TemplateStoreError>;

struct StoredTemplate {
  UserId user_id;
  Bytes template_bytes;  // exactly 498 bytes
};

// One user's answer from `get_many`. Taking it gives what `get` would have
// answered and logs what `get` would have logged, at that moment, so a caller
// that takes the answers in turn logs exactly as one `get` per user did.
class TemplateAnswer {
 public:
  using Result = TemplateStoreResult<std::optional<Bytes>>;
  using Deferred = std::move_only_function<asio::awaitable<Result>()>;

  // An answer known at once (an error, a missing document) converts implicitly.
  TemplateAnswer(Result ready) : state_(std::move(ready)) {}
  explicit TemplateAnswer(Deferred deferred) : state_(std::move(deferred)) {}

  // Once only.
  asio::awaitable<Result> take();

 private:
  std::variant<Result, Deferred> state_;
};

// The store's usable templates, as `list` gives them, and one answer per user
// asked for, as `get_many` would give it.
struct Listing {
  std::vector<StoredTemplate> templates;
  std::vector<TemplateAnswer> answers;
};

class SharedTemplateStore {
 public:
  virtual ~SharedTemplateStore() = default;
  // The user's template (exactly 498 bytes), or none when absent, disabled or unreadable.
  virtual asio::awaitable<TemplateStoreResult<std::optional<Bytes>>> get(UserId user) = 0;
  // `get` of each of `users`, read together: one answer per user, in the
  // order given. A read that fails gives its error as the answer of every
  // user it covered.
  virtual asio::awaitable<std::vector<TemplateAnswer>> get_many(std::vector<UserId> users) = 0;
  virtual asio::awaitable<TemplateStoreResult<void>> save(UserId user, Bytes template_bytes) = 0;
  // One entry per enabled and readable document, in the order the database gave them.
  virtual asio::awaitable<TemplateStoreResult<std::vector<StoredTemplate>>> list() = 0;
  // `list` and `get_many(users)` together. A full plan needs both; a store
  // that reads every document for the list answers the users from that same
  // reading instead of reading their documents a second time.
  virtual asio::awaitable<TemplateStoreResult<Listing>> list_with(std::vector<UserId> users);
  // Whether the database holds at least one document of any kind.
  virtual asio::awaitable<TemplateStoreResult<bool>> has_any() = 0;
  // Whether the user's document is there and switched off (`get` answers
  // none for it, as for a user with no document). A store without such a
  // switch answers false.
  virtual asio::awaitable<TemplateStoreResult<bool>> is_disabled(UserId user);

  virtual std::string debug_string() const = 0;
};

}  // namespace whorlnode::template_store
