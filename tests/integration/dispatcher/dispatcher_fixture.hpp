#pragma once
// A dispatcher on the real serial transport, talking to the reader simulator
// over a pseudo-terminal, with in-memory stores.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "dispatcher/core_task.hpp"
#include "support/fake_stores.hpp"
#include "support/log.hpp"
#include "support/sim_fixture.hpp"
#include "support/test_helpers.hpp"

namespace whorlnode::dispatcher::testing {

using namespace std::chrono_literals;
using protocol::DeviceCommand;
using whorlnode::testing::FakeResolver;
using whorlnode::testing::FakeStorage;
using whorlnode::testing::FakeTemplateStore;

// Where a spawned request's answer lands.
using AnswerSlot = std::shared_ptr<std::optional<Answer>>;

inline std::string describe(const Answer& answer) {
  return answer ? debug_string(*answer) : "error: " + answer.error().message();
}

// Reader time-out for tests that make the reader silent: short, yet long
// enough for a loaded machine to answer the commands that should succeed.
inline constexpr std::chrono::milliseconds kShortIoTimeout{250};

class DispatcherTest : public whorlnode::testing::SimFixture {
 protected:
  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  std::shared_ptr<FakeTemplateStore> templates = std::make_shared<FakeTemplateStore>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  driver::TransportTiming transport_timing{2000ms};
  DispatcherConfig config{.storage = storage,
                          .resolver = resolver,
                          .template_store = templates,
                          .reconcile_on_startup = false,
                          .silent_retry_budget = 2,
                          .timing = {}};
  std::optional<DispatcherHandle> handle;
  std::optional<support::TaskCompletion<DispatcherOutcome>> completion;
  std::optional<EventReceiver> events;  // subscribed before the task's first step
  log::Capture logs;
  std::atomic<bool> gate_open{true};

  // Spawns the dispatcher; the task runs once the io_context does.
  void start() {
    auto spawned = spawn_dispatcher(io.get_executor(), make_transport(transport_timing), config);
    handle.emplace(std::move(spawned.handle));
    completion.emplace(std::move(spawned.completion));
    events.emplace(handle->subscribe());
  }

  void TearDown() override {
    sim.set_silent(false);
    gate_open = true;
    handle.reset();
    if (completion && !completion->done()) run_until([&] { return completion->done(); }, 10s);
    // Let every spawned caller see its answer before the io_context goes.
    io.restart();
    io.run_for(5ms);
    events.reset();
  }

  // Runs the event loop until `done` holds (false after the time limit).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_for(1ms);
    }
    return true;
  }

  static asio::awaitable<void> store_answer(DispatcherHandle* h, Request request, AnswerSlot slot) {
    *slot = co_await h->request(std::move(request));
  }

  // Queues a request from its own caller coroutine.
  AnswerSlot spawn_request(Request request) {
    auto slot = std::make_shared<std::optional<Answer>>();
    asio::co_spawn(io, store_answer(&*handle, std::move(request), slot), asio::detached);
    return slot;
  }

  static asio::awaitable<void> give_up_after(DispatcherHandle* h, Request request, std::chrono::milliseconds patience,
                                             std::shared_ptr<bool> gave_up) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, patience);
    auto outcome = co_await (h->request(std::move(request)) || timer.async_wait(asio::use_awaitable));
    *gave_up = outcome.index() == 1;
  }

  // A caller that stops waiting for its answer after `patience`.
  std::shared_ptr<bool> spawn_impatient(Request request, std::chrono::milliseconds patience) {
    auto gave_up = std::make_shared<bool>(false);
    asio::co_spawn(io, give_up_after(&*handle, std::move(request), patience, gave_up), asio::detached);
    return gave_up;
  }

  // Sends the request and runs until its answer arrives.
  Answer ask(Request request) {
    auto slot = spawn_request(std::move(request));
    EXPECT_TRUE(run_until([&] { return slot->has_value(); })) << "no answer";
    return slot->value_or(std::unexpected(DispatcherError::of(DispatcherError::Kind::Shutdown)));
  }

  // Holds the simulator's answer to every `command` until open_gate().
  void close_gate_on(DeviceCommand command) {
    gate_open = false;
    sim.on_command([this, command](DeviceCommand c, std::uint32_t) {
      if (c != command) return;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!gate_open && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    });
  }
  void open_gate() { gate_open = true; }

  // Every event received so far.
  std::vector<support::BroadcastResult<DispatcherEvent>> drain_events() {
    std::vector<support::BroadcastResult<DispatcherEvent>> out;
    while (auto e = events->try_receive()) {
      if (std::holds_alternative<support::Closed>(*e)) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
  // The debug forms of the events received so far ("Lagged(n)" for a lag).
  std::vector<std::string> drain_event_names() {
    std::vector<std::string> out;
    for (auto& e : drain_events()) {
      if (auto* ev = std::get_if<DispatcherEvent>(&e)) {
        out.push_back(debug_string(*ev));
      } else if (auto* lag = std::get_if<support::Lagged>(&e)) {
        out.push_back("Lagged(" + std::to_string(lag->missed) + ")");
      }
    }
    return out;
  }

  std::vector<DeviceCommand> commands() const {
    std::vector<DeviceCommand> out;
    for (const auto& c : sim.command_log()) out.push_back(c.command);
    return out;
  }

  // The values of one field over every record with this message.
  std::vector<std::string> field_values(std::string_view message, std::string_view field) const {
    return whorlnode::testing::field_values(logs, message, field);
  }
};

}  // namespace whorlnode::dispatcher::testing
