#pragma once
// Blocking work awaited from the event loop: the job runs on a thread pool and
// the awaiting coroutine resumes on its own executor with the result.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace whorlnode::support {
namespace detail {

// One awaiting operation: whoever comes first (the job finishing on the pool,
// or the awaiting side cancelling) resumes the handler, exactly once.
template <class Handler, class R>
struct OffloadCompletion {
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<asio::associated_executor_t<Handler>>(), asio::execution::outstanding_work.tracked))>;

  explicit OffloadCompletion(Handler h)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(*handler), asio::execution::outstanding_work.tracked)) {}

  void complete(R result) {
    std::optional<Handler> taken;
    std::optional<WorkExecutor> taken_work;
    {
      std::lock_guard lock(mutex);
      if (handler) {
        taken.emplace(std::move(*handler));
        handler.reset();
        // The loop's work ends with the resumption, not with a cancelled
        // job that may linger on the pool until it notices.
        taken_work.emplace(std::move(*work));
        work.reset();
      }
    }
    if (!taken) return;
    auto ex = asio::get_associated_executor(*taken);
    auto resume = [h = std::move(*taken), r = std::move(result), w = std::move(taken_work)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
    };
    asio::post(ex, std::move(resume));
  }

  std::mutex mutex;
  std::optional<Handler> handler;
  std::optional<WorkExecutor> work;
};

}  // namespace detail

// Runs `job` on `pool`. When the awaiting coroutine is cancelled first, it
// resumes at once with `on_cancel()` (which may also tell the job to stop);
// the job's own result is then dropped.
template <class R>
asio::awaitable<R> run_on_pool(asio::thread_pool& pool, std::function<R()> job, std::function<R()> on_cancel) {
  auto initiation = [&pool, job = std::move(job), on_cancel = std::move(on_cancel)](auto handler) mutable {
    using Handler = decltype(handler);
    auto state = std::make_shared<detail::OffloadCompletion<Handler, R>>(std::move(handler));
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
