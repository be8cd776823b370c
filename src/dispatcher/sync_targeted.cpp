// A sync from storage for the users a change named: the same rules as the
// full planning, applied to those users only, so that one change costs the
// reads of that change and not of the whole fleet.

#include <algorithm>
#include <utility>

#include "dispatcher/core_task.hpp"
#include "dispatcher/flow_helpers.hpp"
#include "dispatcher/operations.hpp"
#include "support/log.hpp"

namespace whorlnode::dispatcher {

asio::awaitable<Plan> plan_for_users(DispatcherState& state, std::vector<UserId> users) {
  // Without a shared store the cached copies are all there is to plan from.
  if (!state.template_store) co_return co_await plan_from_storage(state);
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  std::vector<SyncEntry> plan;
  if (users.empty()) {
    auto owed = co_await plan_owed_first(state, plan);
    if (!owed) co_return std::unexpected(std::move(owed.error()));
    co_return plan;
  }

  // The users' templates and enabled states, each read in one go.
  auto answers = co_await state.template_store->get_many(users);
  std::vector<resolver::ResolverResult<bool>> enabled;
  if (state.resolver) enabled = co_await state.resolver->is_enabled_many(users);
  std::optional<bool> can_prune;  // asked only when a kept user's template is absent

  std::uint64_t synced = 0, updated = 0, removed = 0, skipped_disabled = 0, did_not_fit = 0;
  // A user whose state could not be read is left for the next try; a full
  // reader stops the loading of new users, never the removals and updates.
  bool exhausted = false;
  auto unfinished = [&state](const UserId& user) { state.sync_unfinished.push_back(user); };
  for (std::size_t i = 0; i < users.size(); ++i) {
    const UserId& user = users[i];
    auto record = co_await state.storage->get_by_user(user);
    if (!record) co_return wrap_error(std::move(record.error()));

    if (*record) {
      const storage::Enrollment& held = **record;
      if (state.resolver) {
        const auto known = enabled_answer(enabled[i], user, kEnabledUnknownKeeping);
        if (!known) {
          unfinished(user);
          continue;
        }
        if (!*known) {
          WLOG_INFO(kCoreTarget, "sync: user disabled — removing from device", {"user_id", user},
                    {"position", held.position});
          auto gone = co_await remove_from_device(state, held);
          if (!gone) co_return std::unexpected(std::move(gone.error()));
          ++removed;
          continue;
        }
      }
      auto stored = co_await answers[i].take();
      if (!stored) {
        const auto error = DispatcherError::from(std::move(stored.error()));
        WLOG_DEBUG(kCoreTarget, "sync: store error during prune check — keeping user", {"user_id", user},
                   {"error", error.message()});
        unfinished(user);
        continue;
      }
      if (!*stored) {
        if (!can_prune) {
          auto any = co_await state.template_store->has_any();
          if (!any) co_return wrap_error(std::move(any.error()));
          can_prune = *any;
        }
        if (!*can_prune) continue;
        auto gone = co_await remove_from_device(state, held);
        if (!gone) co_return std::unexpected(std::move(gone.error()));
        ++removed;
        continue;
      }
      // A template that changed in the store (another finger, a better
      // capture) replaces the one in this user's slot.
      const std::size_t before = plan.size();
      plan_kept_user(state, held, std::move(**stored), plan);
      updated += plan.size() - before;
      continue;
    }

    auto stored = co_await answers[i].take();
    if (!stored) {
      WLOG_WARN(kCoreTarget, "sync: could not read a changed user's template; left for the next try",
                {"user_id", user}, {"error", DispatcherError::from(std::move(stored.error())).message()});
      unfinished(user);
      continue;
    }
    if (!*stored) continue;
    // A user deleted on this reader stays deleted here, whatever the shared
    // store holds.
    auto revoked = co_await state.storage->is_revoked(user);
    if (!revoked) co_return wrap_error(std::move(revoked.error()));
    if (*revoked) {
      WLOG_DEBUG(kCoreTarget, "sync: template of a user deleted on this reader — not loaded", {"user_id", user});
      continue;
    }
    if (state.resolver) {
      const auto known = enabled_answer(enabled[i], user, kEnabledUnknownSkipping);
      if (!known) {
        unfinished(user);
        continue;
      }
      if (!*known) {
        ++skipped_disabled;
        continue;
      }
    }
    if (exhausted) {
      ++did_not_fit;
      continue;
    }
    auto placed = co_await load_into_free_slot(state, user, std::move(**stored), plan);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    if (!*placed) {
      exhausted = true;
      ++did_not_fit;
      continue;
    }
    ++synced;
  }
  if (did_not_fit != 0) state.status->did_not_fit = did_not_fit;

  auto owed = co_await plan_owed_first(state, plan);
  if (!owed) co_return std::unexpected(std::move(owed.error()));
  WLOG_INFO(kCoreTarget, "sync: changed users planned", {"users", users.size()}, {"synced", synced},
            {"updated", updated}, {"removed", removed}, {"skipped_disabled", skipped_disabled},
            {"did_not_fit", did_not_fit}, {"unfinished", state.sync_unfinished.size()});
  co_return plan;
}

}  // namespace whorlnode::dispatcher
