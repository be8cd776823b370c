// Planning a sync from CouchDB, and the reconcile audit of the reader against
// it. CouchDB wins: the reader is brought to what the enrollments and the
// shared templates say.

#include <algorithm>
#include <set>
#include <unordered_set>

#include <asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "dispatcher/flow_helpers.hpp"
#include "dispatcher/operations.hpp"
#include "support/log.hpp"

namespace whorlnode::dispatcher {

namespace {

using protocol::DeviceCommand;
using Nack = protocol::NackCode::Kind;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Plan> plan_from_cached_copies(DispatcherState& state) {
  auto records = co_await state.storage->list_all();
  if (!records) co_return wrap_error(std::move(records.error()));
  std::vector<SyncEntry> plan;
  std::uint64_t skipped = 0;
  for (auto& record : *records) {
    if (record.template_bytes)
      plan.push_back(SyncEntry{record.position, std::move(*record.template_bytes)});
    else
      ++skipped;
  }
  if (skipped != 0)
    WLOG_WARN(kCoreTarget, "sync_from_storage: some rows had no template; skipping", {"skipped", skipped});
  co_return plan;
}

// What planning reads before it decides anything. Reading touches CouchDB
// and the storage's cache only, never the reader, so the reconcile scans the
// reader meanwhile.
struct PlanInputs {
  std::vector<template_store::StoredTemplate> templates;
  std::vector<storage::Enrollment> records;
  bool can_prune = false;
  std::vector<resolver::ResolverResult<bool>> enabled;  // per record, with a resolver
  std::vector<std::optional<std::size_t>> answer_of;   // per record: its answer among stored_answers
  std::vector<template_store::TemplateAnswer> stored_answers;
  // Templates nobody here is enrolled for and not revoked here, up to a
  // failed lookup; that error ends the planning once the templates before it
  // are handled, as it would have in a walk that looked each one up in turn.
  std::vector<std::size_t> unmapped;
  std::vector<resolver::ResolverResult<bool>> unmapped_enabled;
  std::uint64_t skipped_unmapped = 0;
  std::optional<DispatcherError> lookup_failed;
};
using Inputs = std::expected<PlanInputs, DispatcherError>;

asio::awaitable<Inputs> read_plan_inputs(DispatcherState& state) {
  PlanInputs in;
  auto records = co_await state.storage->list_all();
  if (!records) co_return wrap_error(std::move(records.error()));
  in.records = std::move(*records);
  std::vector<UserId> enrolled_users;
  enrolled_users.reserve(in.records.size());
  for (const auto& record : in.records) enrolled_users.push_back(record.user_id);
  // The store's templates, and every enrolled user's answer from the same
  // reading: the list reads every document anyway.
  auto listed = co_await state.template_store->list_with(enrolled_users);
  if (!listed) co_return wrap_error(std::move(listed.error()));
  in.templates = std::move(listed->templates);

  // An empty store that nonetheless holds documents (all disabled or
  // unreadable) still speaks for its users; a store with no documents at all
  // is more likely misconfigured or not replicated yet, and must not empty
  // the reader.
  in.can_prune = !in.templates.empty();
  if (!in.can_prune) {
    auto any = co_await state.template_store->has_any();
    if (!any) co_return wrap_error(std::move(any.error()));
    in.can_prune = *any;
  }

  // Every enrolled user's enabled status is read together up front; the
  // rules are applied user by user in storage order, as answers to one
  // question at a time would be. The store's answer is used for the users
  // it keeps.
  if (state.resolver && !enrolled_users.empty()) in.enabled = co_await state.resolver->is_enabled_many(enrolled_users);
  in.answer_of.resize(in.records.size());
  if (in.can_prune) {
    for (std::size_t i = 0; i < in.records.size(); ++i) {
      if (state.resolver && !(in.enabled[i] && *in.enabled[i])) continue;
      in.answer_of[i] = i;
    }
  }
  in.stored_answers = std::move(listed->answers);

  // A template nobody here is enrolled for is pending (enrolled elsewhere,
  // perhaps while this reader was off), not revoked: a revocation on this
  // reader leaves a marker. So start-up loads them as every sync does.
  for (std::size_t i = 0; i < in.templates.size(); ++i) {
    const UserId& user = in.templates[i].user_id;
    auto record = co_await state.storage->get_by_user(user);
    if (!record) {
      in.lookup_failed = DispatcherError::from(std::move(record.error()));
      break;
    }
    if (*record) continue;
    // A user deleted on this reader stays deleted here, whatever the
    // shared store holds.
    auto revoked = co_await state.storage->is_revoked(user);
    if (!revoked) {
      in.lookup_failed = DispatcherError::from(std::move(revoked.error()));
      break;
    }
    if (*revoked) {
      WLOG_DEBUG(kCoreTarget, "sync: template of a user deleted on this reader — not loaded", {"user_id", user});
      ++in.skipped_unmapped;
      continue;
    }
    in.unmapped.push_back(i);
  }
  if (state.resolver && !in.unmapped.empty()) {
    std::vector<UserId> asked;
    asked.reserve(in.unmapped.size());
    for (const std::size_t i : in.unmapped) asked.push_back(in.templates[i].user_id);
    in.unmapped_enabled = co_await state.resolver->is_enabled_many(std::move(asked));
  }
  co_return in;
}

// The rules applied to what was read: disabled users and users whose
// template is gone leave the reader, changed templates are reloaded, and
// templates nobody here is enrolled for go into free slots. The slots it
// erased from the reader are added to `erased`.
asio::awaitable<Plan> plan_from_inputs(DispatcherState& state, PlanInputs in, UncachedSlots uncached,
                                       std::vector<SlotPosition>& erased) {
  if (!in.can_prune && !in.records.empty())
    WLOG_WARN(kCoreTarget,
              "sync: template store has no documents — skipping template-based prunes (misconfigured "
              "WHORLNODE_TEMPLATES_DB? replication not caught up?)",
              {"enrolled", in.records.size()});

  // Templates that changed in the store for users who keep their slot.
  std::vector<SyncEntry> plan;
  for (std::size_t i = 0; i < in.records.size(); ++i) {
    const auto& record = in.records[i];
    bool remove = false;
    if (state.resolver) {
      const auto enabled = enabled_answer(in.enabled[i], record.user_id, kEnabledUnknownKeeping);
      if (!enabled) {
        state.sync_unfinished.push_back(record.user_id);
        continue;
      }
      if (!*enabled) {
        WLOG_INFO(kCoreTarget, "sync: user disabled — removing from device", {"user_id", record.user_id},
                  {"position", record.position});
        remove = true;
      }
    }
    if (!remove && in.answer_of[i]) {
      auto stored = co_await in.stored_answers[*in.answer_of[i]].take();
      if (!stored) {
        const auto error = DispatcherError::from(std::move(stored.error()));
        WLOG_DEBUG(kCoreTarget, "sync: store error during prune check — keeping user", {"user_id", record.user_id},
                   {"error", error.message()});
        state.sync_unfinished.push_back(record.user_id);
      } else if (!*stored) {
        remove = true;
      } else {
        plan_kept_user(state, record, std::move(**stored), plan, uncached);
      }
    }
    if (remove) {
      auto removed = co_await remove_from_device(state, record);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      erased.push_back(record.position);
    }
  }

  const std::uint64_t updated = plan.size();
  std::uint64_t synced = 0;
  std::uint64_t skipped_disabled = 0;
  bool exhausted = false;
  std::uint64_t did_not_fit = 0;
  for (std::size_t k = 0; k < in.unmapped.size(); ++k) {
    auto& stored = in.templates[in.unmapped[k]];
    if (state.resolver) {
      const auto enabled = enabled_answer(in.unmapped_enabled[k], stored.user_id, kEnabledUnknownSkipping);
      if (!enabled) {
        state.sync_unfinished.push_back(stored.user_id);
        continue;
      }
      if (!*enabled) {
        ++skipped_disabled;
        continue;
      }
    }
    if (exhausted) {
      ++did_not_fit;
      continue;
    }
    auto placed = co_await load_into_free_slot(state, stored.user_id, std::move(stored.template_bytes), plan);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    if (!*placed) {
      exhausted = true;
      ++did_not_fit;
      continue;
    }
    ++synced;
  }
  state.status->did_not_fit = did_not_fit;
  if (in.lookup_failed && !exhausted) co_return std::unexpected(std::move(*in.lookup_failed));

  auto owed = co_await plan_owed_first(state, plan);
  if (!owed) co_return std::unexpected(std::move(owed.error()));
  WLOG_INFO(kCoreTarget, "sync: reconciliation complete", {"synced", synced}, {"updated", updated},
            {"skipped_disabled", skipped_disabled}, {"skipped_unmapped", in.skipped_unmapped},
            {"total_templates", in.templates.size()});
  co_return plan;
}

// The slots the reader holds. It only answers slot by slot; the scan stops as
// soon as every template it says it holds has been found, or when `abandon`
// is set (the planning beside it failed, so nothing will use the scan).
asio::awaitable<std::expected<std::vector<SlotPosition>, DispatcherError>> scan_reader(DispatcherState& state,
                                                                                     const bool& abandon) {
  auto counted = co_await state.transport.exchange(DeviceCommand::EnrollCount, 0);
  if (!counted) co_return wrap_error(std::move(counted.error()));
  const std::uint64_t enrolled_count = counted->parameter;
  std::vector<SlotPosition> occupied;
  for (std::uint32_t slot = 0; slot < kSlotCount && occupied.size() < enrolled_count && !abandon; ++slot) {
    auto checked = co_await state.transport.exchange(DeviceCommand::CheckEnrolled, slot);
    if (checked) {
      occupied.push_back(static_cast<SlotPosition>(slot));
      continue;
    }
    if (checked.error().is_nack(Nack::InvalidPos) || checked.error().is_nack(Nack::IsNotUsed)) continue;
    co_return wrap_error(std::move(checked.error()));
  }
  co_return occupied;
}

asio::awaitable<Inputs> read_or_abandon(DispatcherState& state, bool& abandon) {
  auto reading = read_plan_inputs(state);
  auto read = co_await std::move(reading);
  if (!read) abandon = true;
  co_return read;
}

}  // namespace

std::optional<bool> enabled_answer(resolver::ResolverResult<bool>& answer, const UserId& user,
                                   std::string_view unknown_line) {
  if (answer) return *answer;
  const auto error = DispatcherError::from(std::move(answer.error()));
  WLOG_WARN(kCoreTarget, unknown_line, {"user_id", user}, {"error", error.message()});
  return std::nullopt;
}

asio::awaitable<Outcome> remove_from_device(DispatcherState& state, const storage::Enrollment& record) {
  auto deleted = co_await delete_slot(state, record.position);
  if (!deleted) co_return deleted;
  auto removed = co_await state.storage->delete_by_user(record.user_id);
  if (!removed) co_return wrap_error(std::move(removed.error()));
  co_return Outcome{};
}

asio::awaitable<std::expected<std::optional<SlotPosition>, DispatcherError>> next_free_slot(DispatcherState& state) {
  std::set<SlotPosition> taken;
  for (const auto& [slot, user] : state.planned_loads) taken.insert(slot);
  auto slot = co_await state.storage->find_free_slot_except(std::move(taken));
  if (!slot) co_return wrap_error(std::move(slot.error()));
  co_return *slot;
}

asio::awaitable<std::expected<bool, DispatcherError>> load_into_free_slot(DispatcherState& state, const UserId& user,
                                                                          Bytes template_bytes,
                                                                          std::vector<SyncEntry>& plan) {
  auto slot = co_await next_free_slot(state);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  if (!*slot) {
    // Once per planning: every new user after this one finds the reader full too.
    WLOG_WARN(kCoreTarget, "sync: device capacity exhausted, stopping", {"user_id", user});
    co_return false;
  }
  state.planned_loads.insert_or_assign(**slot, user);
  plan.push_back(SyncEntry{**slot, std::move(template_bytes)});
  co_return true;
}

asio::awaitable<Plan> plan_from_storage(DispatcherState& state, UncachedSlots uncached) {
  if (!state.template_store) co_return co_await plan_from_cached_copies(state);
  auto reading = read_plan_inputs(state);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::vector<SlotPosition> erased;
  co_return co_await plan_from_inputs(state, std::move(*read), uncached, erased);
}

void plan_kept_user(DispatcherState& state, const storage::Enrollment& record, Bytes stored,
                    std::vector<SyncEntry>& plan, UncachedSlots uncached) {
  if (record.template_bytes) {
    if (*record.template_bytes == stored) return;
    WLOG_INFO(kCoreTarget, "sync: template changed in the store — reloading its slot", {"user_id", record.user_id},
              {"position", record.position});
    plan.push_back(SyncEntry{record.position, std::move(stored)});
    return;
  }
  if (uncached == UncachedSlots::Leave) return;
  std::erase_if(state.slot_checks, [&](const SlotCheck& check) { return check.slot == record.position; });
  state.slot_checks.push_back(SlotCheck{record.position, record.user_id, std::move(stored)});
}

asio::awaitable<std::expected<void, DispatcherError>> plan_owed_first(DispatcherState& state,
                                                                      std::vector<SyncEntry>& plan) {
  if (state.owed_slots.empty()) co_return std::expected<void, DispatcherError>{};
  std::unordered_set<SlotPosition> planned;
  for (const auto& entry : plan) planned.insert(entry.position);
  std::vector<storage::Enrollment> owed;
  for (auto it = state.owed_slots.begin(); it != state.owed_slots.end();) {
    auto record = co_await state.storage->get_by_position(*it);
    if (!record) co_return wrap_error(std::move(record.error()));
    if (!*record) {
      // Nobody is recorded there any more: nothing is owed.
      it = state.owed_slots.erase(it);
      continue;
    }
    if (!planned.contains(*it)) owed.push_back(std::move(**record));
    ++it;
  }
  std::vector<template_store::TemplateAnswer> answers;
  if (state.template_store && !owed.empty()) {
    std::vector<UserId> asked;
    for (const auto& record : owed) asked.push_back(record.user_id);
    answers = co_await state.template_store->get_many(std::move(asked));
  }
  std::vector<SyncEntry> first;
  for (std::size_t i = 0; i < owed.size(); ++i) {
    std::optional<Bytes> bytes;
    if (state.template_store) {
      auto stored = co_await answers[i].take();
      if (stored && *stored) bytes = std::move(**stored);
    }
    if (!bytes) bytes = std::move(owed[i].template_bytes);
    if (!bytes) continue;
    WLOG_INFO(kCoreTarget, "sync: uploading an owed slot again", {"user_id", owed[i].user_id},
              {"position", owed[i].position});
    first.push_back(SyncEntry{owed[i].position, std::move(*bytes)});
  }
  plan.insert(plan.begin(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
  co_return std::expected<void, DispatcherError>{};
}

asio::awaitable<Plan> reconcile(DispatcherState& state, UncachedSlots uncached) {
  // The planning's reads and the scan of the reader do not need each other
  // until orphans and restores are decided, so they run side by side: on a
  // full reader the scan takes seconds, and reading the store beside it
  // costs the start-up nothing.
  Plan planned;
  std::expected<std::vector<SlotPosition>, DispatcherError> scanned;
  std::vector<SlotPosition> erased;
  if (state.template_store) {
    bool abandon = false;
    auto both = read_or_abandon(state, abandon) && scan_reader(state, abandon);
    auto results = co_await std::move(both);
    auto& read = std::get<0>(results);
    if (!read) co_return std::unexpected(std::move(read.error()));
    scanned = std::move(std::get<1>(results));
    if (scanned) planned = co_await plan_from_inputs(state, std::move(*read), uncached, erased);
  } else {
    planned = co_await plan_from_storage(state, uncached);
    if (planned) {
      const bool never = false;
      auto scanning = scan_reader(state, never);
      scanned = co_await std::move(scanning);
    }
  }
  if (!planned) co_return planned;
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  std::vector<SyncEntry> plan = std::move(*planned);
  // What the planning erased is no longer on the reader.
  std::vector<SlotPosition> occupied;
  for (const SlotPosition slot : *scanned)
    if (std::find(erased.begin(), erased.end(), slot) == erased.end()) occupied.push_back(slot);

  auto records = co_await state.storage->list_all();
  if (!records) co_return wrap_error(std::move(records.error()));

  // A slot the planning keeps for a new user is about to be written: whatever
  // the reader holds there now is overwritten, not erased as an orphan.
  std::unordered_set<SlotPosition> recorded;
  for (const auto& record : *records) recorded.insert(record.position);
  for (const auto& [slot, user] : state.planned_loads) recorded.insert(slot);
  std::uint64_t orphans_removed = 0;
  for (const SlotPosition slot : occupied) {
    if (recorded.contains(slot)) continue;
    WLOG_INFO(kCoreTarget, "reconcile: removing orphan chip template", {"position", slot});
    auto deleted = co_await delete_slot(state, slot);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    ++orphans_removed;
  }

  // Slots the planning step already loads (templates just given a new slot)
  // are empty on the reader too; planning them twice would upload them twice.
  std::unordered_set<SlotPosition> planned_slots;
  for (const auto& entry : plan) planned_slots.insert(entry.position);
  std::unordered_set<SlotPosition> on_chip(occupied.begin(), occupied.end());

  // A re-enrollment the process died in: its slot may hold a capture the
  // shared store never got. The shared copy goes back at once, before the
  // mark is cleared, so a second crash cannot lose the mark first.
  for (const auto& record : *records) {
    if (!record.reenrolling) continue;
    std::optional<Bytes> bytes;
    if (state.template_store) {
      auto stored = co_await state.template_store->get(record.user_id);
      if (stored && *stored) bytes = std::move(**stored);
    }
    if (!bytes) bytes = record.template_bytes;
    if (!bytes) {
      WLOG_WARN(kCoreTarget, "reconcile: unfinished re-enrollment without a shared copy — slot left as it is",
                {"user_id", record.user_id}, {"position", record.position});
      continue;
    }
    WLOG_INFO(kCoreTarget, "reconcile: unfinished re-enrollment — shared template put back",
              {"user_id", record.user_id}, {"position", record.position});
    supersede_queued_uploads(state, record.position);
    auto erased = co_await state.transport.exchange(DeviceCommand::DeleteId, record.position);
    if (!erased && !erased.error().is_nack(Nack::IsNotUsed)) co_return wrap_error(std::move(erased.error()));
    auto loaded = co_await set_template(state, record.position, std::move(*bytes));
    if (!loaded) co_return wrap_error(std::move(loaded.error()));
    on_chip.insert(record.position);
    auto unmarked = co_await state.storage->mark_reenrolling(record.user_id, false);
    if (!unmarked) co_return wrap_error(std::move(unmarked.error()));
  }

  // The store's copies of every template to restore, read together.
  std::vector<std::size_t> to_restore;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const SlotPosition slot = (*records)[i].position;
    if (!on_chip.contains(slot) && !planned_slots.contains(slot)) to_restore.push_back(i);
  }
  std::vector<template_store::TemplateAnswer> stored_answers;
  if (state.template_store && !to_restore.empty()) {
    std::vector<UserId> asked;
    asked.reserve(to_restore.size());
    for (const std::size_t i : to_restore) asked.push_back((*records)[i].user_id);
    stored_answers = co_await state.template_store->get_many(std::move(asked));
  }

  std::uint64_t restored = 0;
  for (std::size_t k = 0; k < to_restore.size(); ++k) {
    auto& record = (*records)[to_restore[k]];
    if (planned_slots.contains(record.position)) continue;
    std::optional<Bytes> bytes;
    std::optional<DispatcherError> fetch_failed;
    if (state.template_store) {
      auto stored = co_await stored_answers[k].take();
      if (!stored) {
        fetch_failed = DispatcherError::from(std::move(stored.error()));
        WLOG_WARN(kCoreTarget, "reconcile: template fetch failed — falling back to cached copy",
                  {"user_id", record.user_id}, {"error", fetch_failed->message()});
      } else {
        bytes = std::move(*stored);
      }
    }
    if (!bytes) bytes = std::move(record.template_bytes);
    if (!bytes) {
      WLOG_WARN(kCoreTarget, "reconcile: mapping has no template anywhere — cannot restore",
                {"user_id", record.user_id}, {"position", record.position});
      // Only a template that exists nowhere is a gap to live with. One the
      // store failed to hand over is a failed reconcile: answering success
      // would leave a record whose slot is empty without anyone knowing.
      if (fetch_failed) co_return std::unexpected(std::move(*fetch_failed));
      continue;
    }
    WLOG_INFO(kCoreTarget, "reconcile: restoring template to chip", {"user_id", record.user_id},
              {"position", record.position});
    planned_slots.insert(record.position);
    plan.push_back(SyncEntry{record.position, std::move(*bytes)});
    ++restored;
  }

  WLOG_INFO(kCoreTarget, "reconcile: chip audit complete", {"orphans_removed", orphans_removed},
            {"restored", restored}, {"queued", plan.size()});
  co_return plan;
}

}  // namespace whorlnode::dispatcher
