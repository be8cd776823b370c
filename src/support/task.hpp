#pragma once
// A spawned coroutine whose end can be awaited and which can be cancelled.
// The completion is shared: copies refer to the same task.

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "support/wakeup.hpp"


namespace whorlnode::support {

inline constexpr std::string_view kTaskCancelled = "task cancelled";

template <class T>
class TaskCompletion {
 public:
  using Result = std::expected<T, std::string>;

  // Waits for the task's end: its value, or the description of an abnormal
  // end (the exception's text, or "task cancelled").
  asio::awaitable<Result> wait() const {
    auto state = state_;
    while (!state->result) co_await state->finished.wait();
    co_return *state->result;
  }

  bool done() const { return state_->result.has_value(); }
  // The result once done.
  const std::optional<Result>& result() const { return state_->result; }

  // Asks the task to stop: every wait in it ends with operation_aborted.
  void cancel(asio::cancellation_type type = asio::cancellation_type::terminal) {
    if (!state_->result) state_->signal.emit(type);
  }

 private:
  template <class U>
  friend TaskCompletion<U> spawn_task(asio::any_io_executor executor, asio::awaitable<U> task);

  struct State {
    explicit State(asio::any_io_executor executor) : finished(std::move(executor)) {}
    std::optional<Result> result;
    detail::Wakeup finished;
    asio::cancellation_signal signal;
  };

  static std::string describe(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return std::string(kTaskCancelled);
      return e.what();
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  }

  explicit TaskCompletion(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

template <class T>
TaskCompletion<T> spawn_task(asio::any_io_executor executor, asio::awaitable<T> task) {
  using Completion = TaskCompletion<T>;
  auto state = std::make_shared<typename Completion::State>(executor);
  auto on_done = [state](std::exception_ptr error, T value) {
    if (error) {
      state->result.emplace(std::unexpected(Completion::describe(error)));
    } else {
      state->result.emplace(std::move(value));
    }
    state->finished.notify_all();
  };
  asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), std::move(on_done)));
  return Completion(state);
}

}  // namespace whorlnode::support
