#pragma once
// The shared copy of every user's template, as the dispatcher sees it.

#include <expected>
#include <optional>
#include <string>
#include <utility>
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

class SharedTemplateStore {
 public:
  virtual ~SharedTemplateStore() = default;
  // The user's template (exactly 498 bytes), or none when absent, disabled or unreadable.
  virtual asio::awaitable<TemplateStoreResult<std::optional<Bytes>>> get(UserId user) = 0;
  virtual asio::awaitable<TemplateStoreResult<void>> save(UserId user, Bytes template_bytes) = 0;
  // One entry per enabled and readable document, in the order the database gave them.
  virtual asio::awaitable<TemplateStoreResult<std::vector<StoredTemplate>>> list() = 0;
  // Whether the database holds at least one document of any kind.
  virtual asio::awaitable<TemplateStoreResult<bool>> has_any() = 0;

  virtual std::string debug_string() const = 0;
};

}  // namespace whorlnode::template_store
