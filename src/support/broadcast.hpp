#pragma once
// A broadcast channel whose slow receivers lose the oldest items and are told
// how many they missed.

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
