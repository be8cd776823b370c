#pragma once
// Blocking work awaited from the event loop: the job runs on a thread pool and
// the awaiting coroutine resumes on its own executor with the result.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace whorlnode::support {
namespace detail {

// An awaiting operation whose job is still out on the pool.
struct PendingOffload {
  virtual ~PendingOffload() = default;
  // The awaiting side's context is going away: drop the handler unresumed,
  // as the context does with its own pending operations.
  virtual void abandon() = 0;
};

// What outlives an event loop's context for the jobs still running on the
// pool: whether resuming into that context is still allowed, and under which
// lock. A job finishing after the context is gone must not post into it.
struct OffloadGate {
  std::mutex mutex;
  bool closed = false;
  std::list<std::weak_ptr<PendingOffload>> pending;
};

// Lives in the awaiting side's execution context; its shutdown (the first
// thing the context's destruction does, before the scheduler's own) closes
// the gate and drops every handler still waiting on the pool.
class OffloadRegistry final : public asio::execution_context::service {
 public:
  using key_type = OffloadRegistry;
  inline static asio::execution_context::id id;

  explicit OffloadRegistry(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate_(std::make_shared<OffloadGate>()) {}

  const std::shared_ptr<OffloadGate>& gate() const { return gate_; }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<PendingOffload>> live;
    {
      std::lock_guard lock(gate_->mutex);
      gate_->closed = true;
      for (auto& weak : gate_->pending)
        if (auto op = weak.lock()) live.push_back(std::move(op));
      gate_->pending.clear();
    }
    for (auto& op : live) op->abandon();
  }

  std::shared_ptr<OffloadGate> gate_;
};

// One awaiting operation: whoever comes first (the job finishing on the pool,
// or the awaiting side cancelling) resumes the handler, exactly once.
template <class Handler, class R>
struct OffloadCompletion final : PendingOffload {
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<asio::associated_executor_t<Handler>>(), asio::execution::outstanding_work.tracked))>;

  explicit OffloadCompletion(Handler h)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(*handler), asio::execution::outstanding_work.tracked)),
        gate(asio::use_service<OffloadRegistry>(
                 asio::query(asio::get_associated_executor(*handler),
                             asio::execution::context_as<asio::execution_context&>))
                 .gate()) {}

  // Registers with the context's gate; false when the context is already
  // shutting down (the handler is then dropped, never resumed).
  bool enlist(const std::shared_ptr<OffloadCompletion>& self) {
    std::lock_guard lock(gate->mutex);
    if (gate->closed) return false;
    listed = gate->pending.insert(gate->pending.end(), self);
    return true;
  }

  void complete(R result) {
    // The post happens under the gate's lock, so the context cannot finish
    // shutting down between the check and the post.
    std::lock_guard lock(gate->mutex);
    if (gate->closed || !handler) return;
    Handler taken = std::move(*handler);
    handler.reset();
    // The loop's work ends with the resumption, not with a cancelled
    // job that may linger on the pool until it notices.
    WorkExecutor taken_work = std::move(*work);
    work.reset();
    if (listed) gate->pending.erase(*listed);
    listed.reset();
    auto ex = asio::get_associated_executor(taken);
    auto resume = [h = std::move(taken), r = std::move(result), w = std::move(taken_work)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
    };
    asio::post(ex, std::move(resume));
  }

  void abandon() override {
    std::optional<Handler> dropped;
    std::optional<WorkExecutor> dropped_work;
    {
      std::lock_guard lock(gate->mutex);
      if (handler) dropped.emplace(std::move(*handler));
      handler.reset();
      if (work) dropped_work.emplace(std::move(*work));
      work.reset();
      listed.reset();
    }
    // Destroyed outside the lock: the coroutine frame's destructors may
    // cancel other operations, which take it again.
  }

  std::optional<Handler> handler;
  std::optional<WorkExecutor> work;
  std::shared_ptr<OffloadGate> gate;
  std::optional<std::list<std::weak_ptr<PendingOffload>>::iterator> listed;
};

}  // namespace detail

// Runs `job` on `pool`. When the awaiting coroutine is cancelled first, it
// resumes at once with `on_cancel()` (which may also tell the job to stop);
// the job's own result is then dropped. When the awaiting side's context is
// destroyed first, the job's result is dropped and nothing is resumed.
template <class R>
asio::awaitable<R> run_on_pool(asio::thread_pool& pool, std::function<R()> job, std::function<R()> on_cancel) {
  auto initiation = [&pool, job = std::move(job), on_cancel = std::move(on_cancel)](auto handler) mutable {
    using Handler = decltype(handler);
    auto state = std::make_shared<detail::OffloadCompletion<Handler, R>>(std::move(handler));
    if (!state->enlist(state)) return;
    auto slot = asio::get_associated_cancellation_slot(*state->handler);
    if (slot.is_connected()) {
      slot.assign([state, cancel = std::move(on_cancel)](asio::cancellation_type) { state->complete(cancel()); });
    }
    asio::post(pool, [state, run = std::move(job)]() mutable { state->complete(run()); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(initiation),
                                                                                   asio::use_awaitable);
}

}  // namespace whorlnode::support
