#pragma once
// The dispatcher's flows against the reader simulator and in-memory stores:
// each test builds a DispatcherState on the simulator's port and runs one
// handler to its end.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "dispatcher/flow_helpers.hpp"
#include "dispatcher/handle.hpp"
#include "dispatcher/operations.hpp"
#include "dispatcher/state.hpp"
#include "support/fake_stores.hpp"
#include "support/finger_script.hpp"
#include "support/log.hpp"
#include "support/sim_fixture.hpp"
#include "support/test_helpers.hpp"

namespace whorlnode::testing {

using namespace std::chrono_literals;
using dispatcher::Answer;
using dispatcher::DispatcherError;
using dispatcher::DispatcherEvent;
using protocol::DeviceCommand;
using protocol::NackCode;
using ErrorKind = dispatcher::DispatcherError::Kind;

inline NackCode nack(NackCode::Kind kind, std::uint32_t value = 0) { return NackCode{kind, value}; }

class FlowTest : public SimFixture {
 protected:
  // Arrange these before the first call of state().
  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  std::shared_ptr<FakeTemplateStore> templates;
  std::shared_ptr<FakeResolver> resolver;
  dispatcher::DispatcherTiming timing = fast_dispatcher_timing();
  std::uint8_t retry_budget = 2;
  log::Capture logs;

  dispatcher::DispatcherState& state() {
    if (!state_) {
      auto executor = io.get_executor();
      state_.emplace(dispatcher::DispatcherState{
          .executor = executor,
          .transport = make_transport(),
          .storage = storage,
          .events = support::BroadcastSender<DispatcherEvent>(executor, dispatcher::kEventCapacity),
          .resolver = resolver,
          .template_store = templates,
          .current_reply = {},
          .last_capture_at = {},
          .silent_retry_budget = retry_budget,
          .reconcile_on_startup = false,
          .pending_sync_reply = {},
          .sync_queue = {},
          .sync_failed = {},
          .owed_slots = {},
          .slot_checks = {},
          .timing = timing,
      });
      receiver_.emplace(state_->events.subscribe());
    }
    return *state_;
  }

  // Every event sent since the state was built (and not yet taken).
  std::vector<DispatcherEvent> events() {
    std::vector<DispatcherEvent> out;
    if (!receiver_) return out;
    while (auto item = receiver_->try_receive()) {
      if (auto* e = std::get_if<DispatcherEvent>(&*item)) out.push_back(std::move(*e));
      if (!std::holds_alternative<DispatcherEvent>(*item) && !std::holds_alternative<support::Lagged>(*item)) break;
    }
    return out;
  }

  // Debug forms of the events, for readable comparisons.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(dispatcher::debug_string(e));
    return out;
  }

  // A person who follows the display: lifts the finger after every step
  // command and puts it back whenever the reader looks for it. `extra` runs
  // first for each command (on the simulator's thread).
  void cooperative_finger(std::string finger, reader_sim::Simulator::CommandHook extra = {}) {
    follow_display(sim, std::move(finger), {.extra = std::move(extra)});
  }

  std::vector<std::uint32_t> parameters_of(DeviceCommand command) const {
    std::vector<std::uint32_t> out;
    for (const auto& c : sim.command_log())
      if (c.command == command) out.push_back(c.parameter);
    return out;
  }

  // Drops `receiver` once the simulator has seen `polls` IsPressFinger
  // commands: the caller gives up in the middle of a finger wait.
  void leave_after_polls(std::optional<support::OneShotReceiver<Answer>>& receiver, std::size_t polls) {
    asio::co_spawn(io, leave_when(&sim, &receiver, polls), asio::detached);
  }

  static storage::Enrollment record(UserId user, SlotPosition slot, std::optional<Bytes> cached = std::nullopt) {
    return storage::Enrollment{std::move(user), slot, std::move(cached)};
  }
  static Bytes tpl(std::string_view finger) { return reader_sim::Simulator::template_for(finger); }

 private:
  static asio::awaitable<void> leave_when(reader_sim::Simulator* simulator,
                                          std::optional<support::OneShotReceiver<Answer>>* receiver,
                                          std::size_t polls) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (simulator->count(DeviceCommand::IsPressFinger) < polls) {
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    receiver->reset();
  }

  std::optional<dispatcher::DispatcherState> state_;
  std::optional<dispatcher::EventReceiver> receiver_;
};

// Error display text, or "ok: <reply>" for a success: one string to compare.
inline std::string outcome(const Answer& answer) {
  if (answer) return "ok: " + dispatcher::debug_string(*answer);
  return answer.error().message();
}

}  // namespace whorlnode::testing
