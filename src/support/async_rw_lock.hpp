#pragma once
// A read/write lock for coroutines that all run on one event-loop thread (or
// one strand). Waiters are served in arrival order: a waiting writer holds back
// readers that come after it, so writers are not starved.

#include <list>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace whorlnode::support {

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock_read();
    }

   private:
    AsyncRwLock* lock_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock_write();
    }

   private:
    AsyncRwLock* lock_ = nullptr;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Both throw asio::system_error(operation_aborted) when the waiting
  // coroutine is cancelled before the lock was granted.
  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();

  int readers() const { return readers_; }
  bool writer() const { return writer_; }

 private:
  struct Waiter {
    bool wants_write = false;
    bool granted = false;
    asio::steady_timer* timer = nullptr;
  };

  asio::awaitable<void> wait_turn(bool wants_write);
  void unlock_read();
  void unlock_write();
  void grant_waiters();

  int readers_ = 0;
  bool writer_ = false;
  std::list<Waiter*> queue_;
};

}  // namespace whorlnode::support
