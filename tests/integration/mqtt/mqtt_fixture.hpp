#pragma once
// The MQTT side end to end inside one process: a real mosquitto, the real
// dispatcher on the reader simulator with in-memory stores, the broker task
// on its own event-loop thread, and a plain MQTT client on the test's thread.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "dispatcher/core_task.hpp"
#include "support/fake_stores.hpp"
#include "support/finger_script.hpp"
#include "support/log.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_client.hpp"
#include "support/test_helpers.hpp"
#include "support/sim_fixture.hpp"
#include "mqtt/broker.hpp"

namespace whorlnode::testing {

using namespace std::chrono_literals;
using protocol::DeviceCommand;

class MqttServiceTest : public SimFixture {
 protected:
  MosquittoBroker broker;
  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  std::shared_ptr<FakeTemplateStore> templates = std::make_shared<FakeTemplateStore>();
  dispatcher::DispatcherTiming dispatcher_timing = fast_dispatcher_timing();
  mqtt::BrokerTiming broker_timing{.connect_timeout = 5s, .session = {.enroll_retry_delay = 50ms,
                                                                            .identify_error_pause = 50ms}};
  log::Capture logs;
  std::unique_ptr<MqttTestClient> client;
  // Shared by the dispatcher and the broker, as start-up shares it.
  std::shared_ptr<status::StatusBoard> board = std::make_shared<status::StatusBoard>();
  // Whether start_service forgets what was logged while the service came up.
  bool forget_startup_logs = true;

  ~MqttServiceTest() override { stop_loop(); }

  // Starts the dispatcher and the broker task on the event-loop thread, and a
  // test client subscribed to `filter`; returns once the service answers.
  void start_service(std::string filter = "#", std::uint16_t port = 0) {
    dispatcher::DispatcherConfig config{.storage = storage,
                                        .resolver = nullptr,
                                        .template_store = templates,
                                        .reconcile_on_startup = false,
                                        .silent_retry_budget = 2,
                                        .timing = dispatcher_timing,
                                        .status = board};
    auto spawned = dispatcher::spawn_dispatcher(io.get_executor(), make_transport(), std::move(config));
    dispatcher_done_.emplace(std::move(spawned.completion));
    mqtt::BrokerConfig broker_config{.host = "127.0.0.1",
                                     .client_id = "whorlnode-under-test",
                                     .keep_alive = 10s,
                                     .port = port ? port : broker.port(),
                                     .on_subscribed = [this] {
                                       // What had been acknowledged when the service called itself ready.
                                       std::lock_guard lock(state_->mutex);
                                       ready_calls_.push_back(field_values("subscription acknowledged", "topic"));
                                     },
                                     .status = board};
    auto task = record_run(std::move(broker_config), std::move(spawned.handle), broker_timing, state_);
    asio::co_spawn(io, std::move(task), asio::detached);
    work_.emplace(io.get_executor());
    loop_ = std::thread([this] { io.run(); });
    if (port) return;  // a broker elsewhere: nothing to wait for
    client = std::make_unique<MqttTestClient>(broker.port(), "test-client");
    client->subscribe(filter);
    ASSERT_TRUE(wait_until_serving());
    client->clear();
    if (forget_startup_logs) logs.clear();
  }

  // The service answers a v2 ping. The test client asks itself: each further
  // Paho client in a process takes a second or two to connect.
  bool wait_until_serving() {
    client->subscribe("/whorlnode/v2/reply/ready");
    bool serving = false;
    for (int i = 0; i < 20 && !serving; ++i) {
      client->publish("/whorlnode/v2/request/ready", "");
      serving = client->wait_for("/whorlnode/v2/reply/ready", 500ms).has_value();
    }
    client->unsubscribe("/whorlnode/v2/reply/ready");
    return serving;
  }

  // Stops the event loop; coroutines left in it are destroyed with the io_context.
  void stop_loop() {
    if (!loop_.joinable()) return;
    work_.reset();
    io.stop();
    loop_.join();
    dispatcher_done_.reset();
  }

  // For each call of on_subscribed, the subscriptions acknowledged by then.
  std::vector<std::vector<std::string>> ready_calls() const {
    std::lock_guard lock(state_->mutex);
    return ready_calls_;
  }

  // What run returned, once it has.
  std::optional<std::expected<void, mqtt::BrokerError>> run_result() const {
    std::lock_guard lock(state_->mutex);
    return state_->result;
  }
  bool wait_run_ended(std::chrono::milliseconds limit) const { return poll_until([&] { return run_result().has_value(); }, limit); }

  bool wait_log(std::string_view message, std::size_t count = 1, std::chrono::milliseconds limit = 5s) const {
    return poll_until([&] { return logs.find(message).size() >= count; }, limit);
  }

  std::vector<std::string> field_values(std::string_view message, std::string_view field) const {
    return testing::field_values(logs, message, field);
  }

  // Presses `finger` whenever the dispatcher polls for a press and lifts it
  // after every enroll step the reader answered, accepted or not; the lift
  // lasts two polls, so the service sees it on one of its own.
  void script_finger(std::string finger) { follow_display(sim, std::move(finger), {.polls_lifted = 2}); }

  // "topic payload" for every kept message whose topic passes `keep`.
  std::vector<std::string> received(const std::function<bool(const std::string&)>& keep) const {
    std::vector<std::string> out;
    for (const auto& m : client->messages()) {
      if (keep(m.topic)) out.push_back(m.topic + " " + m.payload);
    }
    return out;
  }

 private:
  std::vector<std::vector<std::string>> ready_calls_;
  struct RunState {
    std::mutex mutex;
    std::optional<std::expected<void, mqtt::BrokerError>> result;
  };

  static asio::awaitable<void> record_run(mqtt::BrokerConfig config, dispatcher::DispatcherHandle handle,
                                          mqtt::BrokerTiming timing, std::shared_ptr<RunState> state) {
    auto result = co_await mqtt::run(std::move(config), std::move(handle), timing);
    std::lock_guard lock(state->mutex);
    state->result = std::move(result);
  }

  std::shared_ptr<RunState> state_ = std::make_shared<RunState>();
  std::optional<support::TaskCompletion<dispatcher::DispatcherOutcome>> dispatcher_done_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread loop_;
};

inline auto starts_with(std::string prefix) {
  return [prefix](const std::string& topic) { return topic.starts_with(prefix); };
}

}  // namespace whorlnode::testing
