#include "dispatcher/core_task.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "dispatcher/access_record.hpp"
#include "dispatcher/operations.hpp"
#include "support/log.hpp"
#include "support/overloaded.hpp"

namespace whorlnode::dispatcher {
namespace {

using Kind = DispatcherError::Kind;

using support::overloaded;

Answer error_answer(Kind kind) { return std::unexpected(DispatcherError::of(kind)); }

// The handler of one request kind. Sync kinds never get here.
asio::awaitable<Answer> run_handler(DispatcherState& state, Request request) {
  auto no_handler = []() -> asio::awaitable<Answer> { co_return error_answer(Kind::ModeNotAvailable); };
  asio::awaitable<Answer> operation = std::visit(
      overloaded{
          [&](req::Ping&) { return handle_ping(state); },
          [&](req::EnrollCount&) { return handle_enroll_count(state); },
          [&](req::SetLed& r) { return handle_set_led(state, std::move(r)); },
          [&](req::DeleteByPosition& r) { return handle_delete_by_position(state, std::move(r)); },
          [&](req::DeleteByUser& r) { return handle_delete_by_user(state, std::move(r)); },
          [&](req::DeleteAll&) { return handle_delete_all(state); },
          [&](req::FindFreeSlot&) { return handle_find_free_slot(state); },
          [&](req::EnrollUser& r) { return handle_enroll_user(state, std::move(r)); },
          [&](req::EnrollByBadge& r) { return handle_enroll_by_badge(state, std::move(r)); },
          [&](req::VerifyByBadge& r) { return handle_verify_by_badge(state, std::move(r)); },
          [&](req::SetSecurityLevel& r) { return handle_set_security_level(state, std::move(r)); },
          [&](req::IdentifyOnce& r) { return handle_identify_once(state, std::move(r)); },
          [&](req::VerifyUser& r) { return handle_verify_user(state, std::move(r)); },
          [&](req::GetTemplate& r) { return handle_get_template(state, std::move(r)); },
          [&](req::VerifyLastCapture& r) { return handle_verify_last_capture(state, std::move(r)); },
          [&](req::SyncTemplates&) { return no_handler(); },
          [&](req::SyncFromStorage&) { return no_handler(); },
          [&](req::Reconcile&) { return no_handler(); },
      },
      request);
  co_return co_await std::move(operation);
}

// SyncFromStorage and Reconcile: plan, then start uploading. While a sync
// uploads they are refused before planning, so a refused request changes
// nothing in storage or on the reader.
asio::awaitable<void> plan_and_begin_sync(DispatcherState& state, bool full_reconcile, ReplySender reply,
                                          std::optional<std::vector<UserId>> users = std::nullopt) {
  if (state.pending_sync_reply) {
    reply.send(error_answer(Kind::AlreadySyncing));
    co_return;
  }
  Plan plan;
  if (full_reconcile) {
    plan = co_await reconcile(state);
  } else if (users) {
    plan = co_await plan_for_users(state, std::move(*users));
  } else {
    plan = co_await plan_from_storage(state);
  }
  if (!plan) {
    abandon_plan(state);
    note_sync_refused(state, plan.error().message());
    reply.send(std::unexpected(std::move(plan.error())));
    co_return;
  }
  begin_sync(state, std::move(*plan), std::move(reply));
}

asio::awaitable<void> serve_request(DispatcherState& state, QueuedRequest item) {
  WLOG_DEBUG(kCoreTarget, "handling request", {"request", debug_string(item.request)});

  if (auto* sync = std::get_if<req::SyncTemplates>(&item.request)) {
    begin_sync(state, std::move(sync->entries), std::move(item.reply));
    co_return;
  }
  if (auto* sync = std::get_if<req::SyncFromStorage>(&item.request)) {
    co_await plan_and_begin_sync(state, false, std::move(item.reply), std::move(sync->users));
    co_return;
  }
  if (std::holds_alternative<req::Reconcile>(item.request)) {
    co_await plan_and_begin_sync(state, true, std::move(item.reply));
    co_return;
  }
  if (is_interactive(item.request) && item.reply.receiver_gone()) {
    WLOG_DEBUG(kCoreTarget, "caller gone before start; skipping", {"request", debug_string(item.request)});
    co_return;
  }

  // The trail needs the request's user or slot after the handler has taken it.
  std::optional<Request> recorded;
  if (state.trail && may_leave_record(item.request)) recorded = item.request;

  state.current_reply.emplace(std::move(item.reply));
  Answer answer = co_await run_handler(state, std::move(item.request));
  std::optional<ReplySender> reply = std::move(state.current_reply);
  state.current_reply.reset();

  std::optional<trail::AccessEvent> event;
  if (recorded) event = access_event_of(*recorded, answer, item.origin, std::chrono::system_clock::now());
  // The reader knew the finger; the answer stays "unidentified", the trail
  // says whom it turned away.
  if (auto refused = std::exchange(state.refused_match, std::nullopt); refused && event)
    event = refused_at_sensor(std::move(*event), std::move(*refused));

  note_transport_result(state, !answer && answer.error().is_transport_failure(), false);
  // A caller that has gone simply does not get the answer.
  if (reply) reply->send(std::move(answer));
  // The answer leaves first; handing the event over costs the caller nothing.
  if (event) state.trail->record(std::move(*event));
}

// The status board shows which request is in hand while it runs.
asio::awaitable<void> handle_queued(DispatcherState& state, QueuedRequest item) {
  state.status->operation = std::string(command_name(item.request));
  co_await serve_request(state, std::move(item));
  state.status->operation.reset();
}

std::string fatal_reason() {
  return fmt::format("device unreachable after {} consecutive transport errors", kTransportErrorBudget);
}

asio::awaitable<void> startup(DispatcherState& state) {
  WLOG_INFO(kCoreTarget, "dispatcher started");
  auto opened = co_await state.transport.exchange(protocol::DeviceCommand::Open, 0);
  if (!opened) WLOG_WARN(kCoreTarget, "initial Open failed; device may be stuck", {"error", opened.error().message()});
  state.emit(event::DeviceConnected{});

  if (!state.reconcile_on_startup) co_return;
  state.status->operation = "reconcile";
  Plan plan = co_await reconcile(state, state.check_uncached_on_startup ? UncachedSlots::Check : UncachedSlots::Leave);
  state.status->operation.reset();
  if (!plan) {
    abandon_plan(state);
    WLOG_WARN(kCoreTarget, "startup reconcile skipped", {"error", plan.error().message()});
    note_sync_refused(state, plan.error().message());
    // Nobody else asks for it: users disabled or re-enabled while this
    // reader was off would wait for the next full sync.
    state.retry_reconcile = true;
    schedule_retry(state);
    co_return;
  }
  const auto queued = plan->size();
  // Nobody waits for the start-up sync's answer; it still holds the sync
  // slot so that a SyncTemplates meanwhile is refused rather than mixed in.
  begin_sync(state, std::move(*plan), std::nullopt);
  WLOG_INFO(kCoreTarget, "startup reconcile: audit complete, uploads queued", {"queued", queued});
}

// The work left behind, tried again now that the reader is idle: the
// start-up reconcile, or a sync of the users a sync nobody waited for left.
asio::awaitable<void> run_retry(DispatcherState& state) {
  state.retry_at.reset();
  if (state.pending_sync_reply) {  // one sync at a time: after this one
    schedule_retry(state);
    co_return;
  }
  Plan plan;
  std::vector<UserId> users(state.retry_users.begin(), state.retry_users.end());
  if (state.retry_reconcile) {
    WLOG_INFO(kCoreTarget, "startup reconcile: trying again");
    state.status->operation = "reconcile";
    plan = co_await reconcile(state, UncachedSlots::Leave);
    state.status->operation.reset();
  } else if (state.retry_full) {
    WLOG_INFO(kCoreTarget, "sync: the reader was reset; taking the fleet's state again");
    state.retry_users.clear();
    plan = co_await plan_from_storage(state);
  } else {
    WLOG_INFO(kCoreTarget, "sync: trying again what the last sync left", {"users", users.size()},
              {"owed_slots", state.owed_slots.size()});
    state.retry_users.clear();
    plan = co_await plan_for_users(state, users);
  }
  if (!plan) {
    abandon_plan(state);
    WLOG_WARN(kCoreTarget, "sync: try failed; trying again later", {"error", plan.error().message()});
    note_sync_refused(state, plan.error().message());
    state.retry_users.insert(users.begin(), users.end());
    schedule_retry(state);
    co_return;
  }
  state.retry_reconcile = false;
  state.retry_full = false;
  begin_sync(state, std::move(*plan), std::nullopt);
}

}  // namespace

void schedule_retry(DispatcherState& state) {
  if (state.retry_at) return;
  const auto pause = state.retry_pause.count() == 0 ? state.timing.retry_first : state.retry_pause;
  state.retry_at = std::chrono::steady_clock::now() + pause;
  state.retry_pause = std::min(pause * 2, state.timing.retry_max);
}

void note_transport_result(DispatcherState& state, bool transport_failure, bool in_sync) {
  if (!transport_failure) {
    state.consecutive_transport_errors = 0;
    return;
  }
  if (state.consecutive_transport_errors < std::numeric_limits<std::uint32_t>::max()) {
    ++state.consecutive_transport_errors;
  }
  WLOG_WARN(kCoreTarget, in_sync ? "consecutive transport error (in sync)" : "consecutive transport error",
            {"count", state.consecutive_transport_errors}, {"budget", kTransportErrorBudget});
}

asio::awaitable<DispatcherOutcome> run_core_task(DispatcherState state, RequestReceiver requests) {
  co_await startup(state);

  for (;;) {
    // A waiting request always goes before the next upload; a closed and
    // drained queue ends the task even with uploads left.
    // Slot checks wait for the uploads as well.
    std::optional<QueuedRequest> next;
    if (state.sync_queue.empty() && state.slot_checks.empty()) {
      // A reader that is never idle (a door's identify loop) still gets
      // round to what was left behind once its time has come.
      if (state.retry_at && std::chrono::steady_clock::now() >= *state.retry_at) {
        co_await run_retry(state);
        continue;
      }
      if (state.retry_at) {
        // A request or the retry's time, whichever comes first.
        co_await requests.wait_until(*state.retry_at);
        next = requests.try_receive();
        if (!next) {
          if (requests.senders_gone()) break;
          continue;  // the retry is due (or the wait ended early): looked at again above
        }
      } else {
        next = co_await requests.receive();
      }
      if (!next) break;
    } else {
      next = requests.try_receive();
      if (!next && requests.senders_gone()) break;
    }

    if (next) {
      co_await record_loaded(state);
      co_await handle_queued(state, std::move(*next));
    } else if (!state.sync_queue.empty()) {
      co_await upload_step(state);
    } else {
      co_await slot_check_step(state);
    }

    if (state.consecutive_transport_errors >= kTransportErrorBudget) {
      const std::string reason = fatal_reason();
      const std::string line = reason + "; declaring fatal";
      WLOG_WARN(kCoreTarget, line);
      // The last loaded template is in its slot whatever the line does now.
      co_await record_loaded(state);
      if (state.pending_sync_reply) {
        state.pending_sync_reply->send(error_answer(Kind::Shutdown));
        state.pending_sync_reply.reset();
      }
      state.emit(event::Fatal{reason});
      WLOG_INFO(kCoreTarget, "dispatcher task exiting");
      co_return DispatcherOutcome::Fatal;
    }
  }

  co_await record_loaded(state);
  WLOG_INFO(kCoreTarget, "dispatcher task exiting");
  co_return DispatcherOutcome::Clean;
}

SpawnedDispatcher spawn_dispatcher(asio::any_io_executor executor, driver::SerialTransport transport,
                                   DispatcherConfig config) {
  auto [requests_tx, requests_rx] = support::make_bounded_queue<QueuedRequest>(executor, kRequestQueueCapacity);
  support::BroadcastSender<DispatcherEvent> events(executor, kEventCapacity);
  DispatcherHandle handle(executor, std::move(requests_tx), events.subscriber());

  DispatcherState state{
      .executor = executor,
      .transport = std::move(transport),
      .storage = std::move(config.storage),
      .events = std::move(events),
      .resolver = std::move(config.resolver),
      .template_store = std::move(config.template_store),
      .trail = std::move(config.trail),
      .current_reply = std::nullopt,
      .last_capture_at = std::nullopt,
      .refused_match = std::nullopt,
      .security_level = kDefaultSecurityLevel,
      .silent_retry_budget = config.silent_retry_budget,
      .reconcile_on_startup = config.reconcile_on_startup,
      .check_uncached_on_startup = config.check_uncached_on_startup,
      .pending_sync_reply = std::nullopt,
      .sync_queue = {},
      .sync_failed = {},
      .sync_total = 0,
      .sync_unfinished = {},
      .planned_loads = {},
      .owed_slots = {},
      .slot_checks = {},
      .consecutive_transport_errors = 0,
      .retry_reconcile = false,
      .retry_full = false,
      .retry_users = {},
      .retry_at = std::nullopt,
      .retry_pause = std::chrono::milliseconds(0),
      .timing = config.timing,
      .status = config.status ? std::move(config.status) : std::make_shared<status::StatusBoard>(),
  };
  auto completion = support::spawn_task(executor, run_core_task(std::move(state), std::move(requests_rx)));
  return SpawnedDispatcher{std::move(handle), std::move(completion)};
}

}  // namespace whorlnode::dispatcher
