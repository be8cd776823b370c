#pragma once
// The service's three unusual channels, written for one event-loop thread:
//   - a bounded multi-producer queue whose senders wait while it is full and
//     which closes for its receiver when the last sender copy goes (items
//     already buffered are still delivered);
//   - a one-shot channel whose sender can tell that the receiver has gone;
//   - a broadcast channel whose slow receivers lose the oldest items and are
//     told how many they missed.
//
// Every wait is cancellable: a cancellation signal on the waiting coroutine
// ends the wait with asio::system_error(operation_aborted), and nothing is
// lost or half-done by that. None of these types is safe to use from two
// threads at once, and all of them must be gone before their io_context.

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

namespace whorlnode::support {

namespace detail {

// Wakes every coroutine waiting on it; each waiter then re-checks the
// condition it waits for. A timer that never expires is the one Asio object
// whose waits can be both woken from outside (cancel) and cancelled per
// operation; which of the two happened is told apart by the waiter's own
// cancellation state.
class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor executor) : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

  // Returns after notify_all(); throws operation_aborted when the waiting
  // coroutine is cancelled.
  asio::awaitable<void> wait() {
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
  }

  void notify_all() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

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

template <class T>
struct OneShotState {
  explicit OneShotState(asio::any_io_executor executor) : changed(std::move(executor)) {}
  std::optional<T> value;
  bool sender_alive = true;  // a sender exists that has not sent yet
  bool receiver_alive = true;
  Wakeup changed;
};

template <class T>
struct BroadcastState {
  BroadcastState(asio::any_io_executor executor, std::size_t cap)
      : capacity(cap == 0 ? 1 : cap), item_sent(std::move(executor)) {}

  std::size_t capacity;
  std::deque<T> items;        // the newest `capacity` items at most
  std::uint64_t first_seq = 0; // sequence number of items.front()
  std::uint64_t next_seq = 0;  // sequence number the next item will get
  std::size_t sender_count = 0;
  std::size_t receiver_count = 0;
  Wakeup item_sent;
};

}  // namespace detail

// ---- bounded queue ----------------------------------------------------------------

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

// ---- one-shot ---------------------------------------------------------------------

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

// ---- broadcast --------------------------------------------------------------------

// The receiver fell behind and `missed` items were dropped before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone and the receiver has read everything.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastResult = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  asio::awaitable<BroadcastResult<T>> receive() {
    auto state = state_;
    for (;;) {
      if (auto result = try_receive()) co_return std::move(*result);
      co_await state->item_sent.wait();
    }
  }

  // None when nothing new has been sent yet (and senders remain).
  std::optional<BroadcastResult<T>> try_receive() {
    if (!state_) return BroadcastResult<T>(Closed{});
    auto& s = *state_;
    if (next_ < s.first_seq) {
      const std::uint64_t missed = s.first_seq - next_;
      next_ = s.first_seq;
      return BroadcastResult<T>(Lagged{missed});
    }
    if (next_ < s.next_seq) {
      BroadcastResult<T> item(std::in_place_index<0>, s.items[static_cast<std::size_t>(next_ - s.first_seq)]);
      ++next_;
      return item;
    }
    if (s.sender_count == 0) return BroadcastResult<T>(Closed{});
    return std::nullopt;
  }

 private:
  template <class U>
  friend class BroadcastSender;
  template <class U>
  friend class BroadcastSubscriber;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), next_(state_->next_seq) {
    ++state_->receiver_count;
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    --state->receiver_count;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

// Can create receivers without keeping the channel open the way a sender does.
template <class T>
class BroadcastSubscriber {
 public:
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

 private:
  template <class U>
  friend class BroadcastSender;
  explicit BroadcastSubscriber(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(asio::any_io_executor executor, std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(std::move(executor), capacity)) {
    ++state_->sender_count;
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) ++state_->sender_count;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Never waits. Dropped when nobody is subscribed.
  void send(T value) {
    if (!state_) return;
    auto& s = *state_;
    if (s.receiver_count == 0) {
      s.items.clear();
      s.first_seq = s.next_seq = s.next_seq + 1;
      return;
    }
    s.items.push_back(std::move(value));
    ++s.next_seq;
    while (s.items.size() > s.capacity) {
      s.items.pop_front();
      ++s.first_seq;
    }
    s.item_sent.notify_all();
  }

  // Starts at the next item sent after this call.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  BroadcastSubscriber<T> subscriber() const { return BroadcastSubscriber<T>(state_); }
  std::size_t receiver_count() const { return state_ ? state_->receiver_count : 0; }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    if (--state->sender_count == 0) state->item_sent.notify_all();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace whorlnode::support
