#include "template_store/shared_template_store.hpp"

namespace whorlnode::template_store {

asio::awaitable<TemplateAnswer::Result> TemplateAnswer::take() {
  if (auto* ready = std::get_if<Result>(&state_)) co_return std::move(*ready);
  // Kept here while it runs: a deferred answer may be a coroutine lambda
  // whose captures live in the function object.
  Deferred deferred = std::move(std::get<Deferred>(state_));
  state_ = Result(std::optional<Bytes>());
  co_return co_await deferred();
}

asio::awaitable<TemplateStoreResult<Listing>> SharedTemplateStore::list_with(std::vector<UserId> users) {
  auto templates = co_await list();
  if (!templates) co_return std::unexpected(std::move(templates.error()));
  auto answers = co_await get_many(std::move(users));
  co_return Listing{std::move(*templates), std::move(answers)};
}

asio::awaitable<TemplateStoreResult<bool>> SharedTemplateStore::is_disabled(UserId user) {
  (void)user;
  co_return false;
}

}  // namespace whorlnode::template_store
