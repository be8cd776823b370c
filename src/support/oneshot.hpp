#pragma once
// A one-shot channel whose sender can tell that the receiver has gone.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/wakeup.hpp"

namespace whorlnode::support {

namespace detail {

template <class T>
struct OneShotState {
  explicit OneShotState(asio::any_io_executor executor) : changed(std::move(executor)) {}
  std::optional<T> value;
  bool sender_alive = true;  // a sender exists that has not sent yet
  bool receiver_alive = true;
  Wakeup changed;
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  OneShotSender(OneShotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers the value; false when the receiver is gone or a value was
  // already sent. Either way the sender is spent afterwards.
  bool send(T value) {
    if (!state_ || !state_->sender_alive) return false;
    auto state = std::move(state_);
    state->sender_alive = false;
    if (!state->receiver_alive) {
      state->changed.notify_all();
      return false;
    }
    state->value.emplace(std::move(value));
    state->changed.notify_all();
    return true;
  }

  bool receiver_gone() const { return !state_ || !state_->receiver_alive; }

  // Returns once the receiver is gone; for operations that want to stop
  // waiting for a finger as soon as their caller leaves.
  asio::awaitable<void> wait_receiver_gone() {
    auto state = state_;
    while (state && state->receiver_alive) co_await state->changed.wait();
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot(asio::any_io_executor);

  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    state->sender_alive = false;
    state->changed.notify_all();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  OneShotReceiver(OneShotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or none when the sender went without sending. A second
  // receive after the value was taken yields none.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      if (!state) co_return std::nullopt;
      if (state->value) {
        std::optional<T> value(std::move(state->value));
        state->value.reset();
        co_return value;
      }
      if (!state->sender_alive) co_return std::nullopt;
      co_await state->changed.wait();
    }
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot(asio::any_io_executor);

  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    state->receiver_alive = false;
    state->value.reset();
    state->changed.notify_all();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(asio::any_io_executor executor) {
  auto state = std::make_shared<detail::OneShotState<T>>(std::move(executor));
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace whorlnode::support
