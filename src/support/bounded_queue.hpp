#pragma once
// A bounded multi-producer queue whose senders wait while it is full and
// which closes for its receiver when the last sender copy goes (items already
// buffered are still delivered).

#include <chrono>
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
struct QueueState {
  QueueState(asio::any_io_executor executor, std::size_t cap)
      : capacity(cap == 0 ? 1 : cap), items_ready(executor), space_ready(executor) {}

  std::size_t capacity;
  std::deque<T> items;
  std::size_t sender_count = 0;
  bool receiver_alive = true;
  // Senders waiting for room, in arrival order; the front one goes next.
  std::deque<std::uint64_t> waiting_senders;
  std::uint64_t next_waiter_id = 0;
  Wakeup items_ready;
  Wakeup space_ready;

  bool has_room() const { return items.size() < capacity; }

  void push(T value) {
    items.push_back(std::move(value));
    items_ready.notify_all();
  }
};

}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) ++state_->sender_count;
  }
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Waits while the queue is full; senders that had to wait go in arrival
  // order. False when the receiver is gone (the value is dropped).
  asio::awaitable<bool> send(T value) {
    auto state = state_;
    if (!state || !state->receiver_alive) co_return false;
    if (state->waiting_senders.empty() && state->has_room()) {
      state->push(std::move(value));
      co_return true;
    }
    const std::uint64_t id = ++state->next_waiter_id;
    state->waiting_senders.push_back(id);
    WaitingTicket ticket{state, id};
    for (;;) {
      if (!state->receiver_alive) co_return false;
      if (state->waiting_senders.front() == id && state->has_room()) {
        ticket.leave();
        state->push(std::move(value));
        if (!state->waiting_senders.empty() && state->has_room()) state->space_ready.notify_all();
        co_return true;
      }
      co_await state->space_ready.wait();
    }
  }

  // Never waits: false when the queue is full, other senders are waiting for
  // room, or the receiver is gone.
  bool try_send(T value) {
    if (!state_ || !state_->receiver_alive || !state_->waiting_senders.empty() || !state_->has_room()) return false;
    state_->push(std::move(value));
    return true;
  }

  bool receiver_gone() const { return !state_ || !state_->receiver_alive; }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(asio::any_io_executor, std::size_t);

  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    ++state_->sender_count;
  }

  // Takes a waiting sender out of the line however its send ends, so that a
  // cancelled sender never blocks those behind it.
  struct WaitingTicket {
    std::shared_ptr<detail::QueueState<T>> state;
    std::uint64_t id;
    bool in_line = true;
    void leave() {
      if (!in_line) return;
      in_line = false;
      auto& line = state->waiting_senders;
      const bool was_front = !line.empty() && line.front() == id;
      std::erase(line, id);
      if (was_front && !line.empty() && state->has_room()) state->space_ready.notify_all();
    }
    ~WaitingTicket() { leave(); }
  };

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    if (--state->sender_count == 0) state->items_ready.notify_all();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  QueueReceiver(QueueReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { release(); }

  // The next item; none once every sender is gone and the queue is drained.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (!state || state->sender_count == 0) co_return std::nullopt;
      co_await state->items_ready.wait();
    }
  }

  // Returns once an item is queued, every sender is gone, or `deadline` has
  // passed (or earlier: the caller checks again). Takes nothing, so no item
  // can be lost to a deadline that passes at the same moment.
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    auto state = state_;
    if (!state || !state->items.empty() || state->sender_count == 0) co_return;
    asio::steady_timer alarm(co_await asio::this_coro::executor, deadline);
    alarm.async_wait([weak = std::weak_ptr<detail::QueueState<T>>(state)](const asio::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->items_ready.notify_all();
    });
    co_await state->items_ready.wait();
  }

  std::optional<T> try_receive() {
    if (!state_ || state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    if (!state_->waiting_senders.empty()) state_->space_ready.notify_all();
    return item;
  }

  bool empty() const { return !state_ || state_->items.empty(); }
  std::size_t size() const { return state_ ? state_->items.size() : 0; }
  // Every sender is gone (items may still be buffered).
  bool senders_gone() const { return !state_ || state_->sender_count == 0; }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(asio::any_io_executor, std::size_t);

  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    state->receiver_alive = false;
    // Items nobody will take are destroyed now, not when the last sender
    // goes: they may hold reply channels whose callers are waiting.
    auto dropped = std::move(state->items);
    state->items.clear();
    state->space_ready.notify_all();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(asio::any_io_executor executor, std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(executor, capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace whorlnode::support
