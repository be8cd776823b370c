/*
 * Exercises three coroutine channels, a bounded queue, a one-shot and a broadcast, mainly at their
 * edges: full, lagging, one end gone, or a wait cancelled. Most tests hand a coroutine to
 * run_coro, which drives it on a single thread, so code between two suspension points is not
 * interleaved with other coroutines. Helper coroutines are spawned beside the body, and short
 * pauses let them reach their waiting point or act while the body waits. Channel ends are moved
 * into those helpers, so an end dies when its coroutine frame does. The last test drives the
 * context by hand, because it has to emit a signal from outside.
 */
#include "support/bounded_queue.hpp"
#include "support/oneshot.hpp"
#include "support/broadcast.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace whorlnode::support {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs `body` as a coroutine on a fresh io_context until everything it
// started has finished.
template <class F>
void run_coro(F body) {
  asio::io_context ctx;
  bool finished = false;
  std::exception_ptr failure;
  // The handler keeps the body's exception so that it can be rethrown after run() returns and fail
  // the test. Inside the coroutines the tests use EXPECT only, because the ASSERT macros expand to
  // a plain `return`, which a coroutine may not contain.
  asio::co_spawn(ctx, body(ctx.get_executor()), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  ctx.run();
  ASSERT_TRUE(finished);
  if (failure) std::rethrow_exception(failure);
}

// Suspends only the calling coroutine, so others on the same context get to run meanwhile.
// Cancelling the wait makes it throw, which is how the losing side of `||` ends.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// ---- bounded queue --------------------------------------------------------------

TEST(BoundedQueue, BufferedItemsSurviveTheLastSender) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_bounded_queue<int>(ex, 4);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_TRUE(tx.try_send(2));
    // Each copy counts as a sender of its own. Moving one into a scoped `gone` destroys it at the
    // closing brace, and the moved-from variable no longer counts.
    auto copy = tx;
    EXPECT_TRUE(co_await copy.send(3));
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.senders_gone());  // `copy` is still alive
    { auto gone = std::move(copy); }
    EXPECT_TRUE(rx.senders_gone());
    std::vector<int> got;
    while (auto v = co_await rx.receive()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    // The loop above already ended on an empty result; a drained queue without senders keeps
    // giving that answer instead of waiting.
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  });
}

TEST(BoundedQueue, ReceiverWakesWhenLastSenderGoesWhileItWaits) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_bounded_queue<int>(ex, 2);
    // The sender sits in a shared optional so that the helper can destroy it at a chosen moment.
    auto holder = std::make_shared<std::optional<QueueSender<int>>>(std::move(tx));
    auto drop_later = [](std::shared_ptr<std::optional<QueueSender<int>>> h) -> asio::awaitable<void> {
      co_await pause(5ms);
      // Empties the optional itself. Releasing the pointer would not be enough, as `holder` in the
      // test body still shares it.
      h->reset();
    };
    asio::co_spawn(ex, drop_later(holder), asio::detached);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  });
}

TEST(BoundedQueue, FullQueueMakesSendersWaitInArrivalOrder) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_bounded_queue<int>(ex, 2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(99));
    std::vector<int> finished;
    for (int v : {3, 4, 5}) {
      auto sender = tx;
      // The lambda takes its state as parameters, which are stored in the coroutine frame.
      // Captures would live in the lambda object, which is gone at the end of the iteration,
      // before the coroutine is done.
      auto waiting_send = [](QueueSender<int> s, int value, std::vector<int>* done) -> asio::awaitable<void> {
        if (co_await s.send(value)) done->push_back(value);
      };
      asio::co_spawn(ex, waiting_send(std::move(sender), v, &finished), asio::detached);
    }
    co_await pause(2ms);
    EXPECT_TRUE(finished.empty());
    // A newcomer does not jump the line of waiting senders.
    EXPECT_FALSE(tx.try_send(100));
    { auto gone = std::move(tx); }
    // `tx` had to go first, since the loop ends only when no sender is left. The three waiting
    // coroutines release theirs after recording the result, so `finished` is complete by then.
    // Neither 99 nor 100 may appear among the items.
    std::vector<int> got;
    while (auto v = co_await rx.receive()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(finished, (std::vector<int>{3, 4, 5}));
  });
}

TEST(BoundedQueue, GoneReceiverFailsSendersAndDestroysBufferedItems) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx0] = make_bounded_queue<std::shared_ptr<int>>(ex, 1);
    // Held by pointer so that the receiver can be destroyed in the middle of the test.
    auto rx = std::make_unique<QueueReceiver<std::shared_ptr<int>>>(std::move(rx0));
    auto item = std::make_shared<int>(7);
    std::weak_ptr<int> watch = item;
    // Moving `item` in leaves the queue with the only strong reference, so `watch` expires exactly
    // when the buffered item is destroyed.
    EXPECT_TRUE(co_await tx.send(std::move(item)));
    // Empty means the send is still waiting, false that it was refused; a plain bool could not
    // tell these apart.
    std::optional<bool> blocked_result;
    auto blocked = [](QueueSender<std::shared_ptr<int>> s, std::optional<bool>* out) -> asio::awaitable<void> {
      *out = co_await s.send(std::make_shared<int>(8));
    };
    auto sender = tx;
    asio::co_spawn(ex, blocked(std::move(sender), &blocked_result), asio::detached);
    co_await pause(2ms);
    EXPECT_FALSE(blocked_result.has_value());
    rx.reset();
    EXPECT_TRUE(watch.expired());  // dropped with the receiver, not with the last sender
    co_await pause(2ms);
    EXPECT_EQ(blocked_result, std::optional<bool>(false));
    EXPECT_FALSE(co_await tx.send(std::make_shared<int>(9)));
    EXPECT_TRUE(tx.receiver_gone());
  });
}

TEST(BoundedQueue, CancelledSendLeavesTheLineAndTheQueueIntact) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_bounded_queue<int>(ex, 1);
    EXPECT_TRUE(tx.try_send(1));
    // The first waiter gives up after a time-out; the one behind it must not
    // stay stuck behind a sender that no longer exists.
    auto give_up = [](QueueSender<int> s) -> asio::awaitable<void> {
      // `||` cancels the side that loses. Index 1 is the pause, so the send of 2 was withdrawn
      // while the queue was still full.
      auto outcome = co_await (s.send(2) || pause(3ms));
      EXPECT_EQ(outcome.index(), 1u);
    };
    auto s1 = tx;
    asio::co_spawn(ex, give_up(std::move(s1)), asio::detached);
    std::optional<bool> second;
    auto keep_waiting = [](QueueSender<int> s, std::optional<bool>* out) -> asio::awaitable<void> {
      *out = co_await s.send(3);
    };
    auto s2 = tx;
    asio::co_spawn(ex, keep_waiting(std::move(s2), &second), asio::detached);
    // Longer than the 3 ms time-out, so the first waiter has left. The queue still holds 1, which
    // is why the second one has to go on waiting.
    co_await pause(6ms);
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(1));
    // 3 follows 1 directly: the value of the cancelled send must not have entered the queue.
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(3));
    EXPECT_EQ(second, std::optional<bool>(true));
    EXPECT_TRUE(rx.empty());
  });
}

TEST(BoundedQueue, CancelledReceiveLosesNothing) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_bounded_queue<int>(ex, 4);
    auto outcome = co_await (rx.receive() || pause(2ms));
    EXPECT_EQ(outcome.index(), 1u);
    // Sent after the wait was abandoned. If that wait were still registered it could swallow the
    // 5, and the next receive would hang.
    EXPECT_TRUE(tx.try_send(5));
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(5));
  });
}

// ---- one-shot ---------------------------------------------------------------------

TEST(OneShot, DeliversTheValueToAWaitingReceiver) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<std::string>(ex);
    auto send_later = [](OneShotSender<std::string> s) -> asio::awaitable<void> {
      co_await pause(2ms);
      EXPECT_TRUE(s.send("answer"));
    };
    asio::co_spawn(ex, send_later(std::move(tx)), asio::detached);
    EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("answer"));
  });
}

TEST(OneShot, DroppedSenderWakesTheReceiverWithNothing) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<int>(ex);
    // `s` belongs to the coroutine frame and is destroyed when the coroutine ends, after the
    // pause, by which time the receiver is already waiting.
    auto drop_later = [](OneShotSender<int> s) -> asio::awaitable<void> {
      co_await pause(2ms);
      (void)s;
    };
    asio::co_spawn(ex, drop_later(std::move(tx)), asio::detached);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  });
}

TEST(OneShot, SenderSeesTheReceiverGo) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx0] = make_oneshot<int>(ex);
    auto rx = std::make_unique<OneShotReceiver<int>>(std::move(rx0));
    EXPECT_FALSE(tx.receiver_gone());
    auto drop_later = [](std::unique_ptr<OneShotReceiver<int>> r) -> asio::awaitable<void> {
      co_await pause(2ms);
      r.reset();
    };
    asio::co_spawn(ex, drop_later(std::move(rx)), asio::detached);
    // Suspends until the helper resets the receiver, so the checks below need no pause of their
    // own.
    co_await tx.wait_receiver_gone();
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send(1));
  });
}

TEST(OneShot, AbandonedReceiveCountsAsGoneReceiver) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<int>(ex);
    // The caller stops waiting: its receiver dies with its coroutine frame.
    auto caller = [](OneShotReceiver<int> r) -> asio::awaitable<std::optional<int>> {
      co_return co_await r.receive();
    };
    // The receiver is moved into `caller`, and cancelling that coroutine destroys its frame and
    // the receiver with it. Had `rx` stayed in this body, the sender would still see a live
    // receiver.
    auto outcome = co_await (caller(std::move(rx)) || pause(2ms));
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send(3));
  });
}

TEST(OneShot, SecondSendIsRefused) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<int>(ex);
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(1));
    // The value is handed out once; a further receive reports nothing instead of waiting.
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  });
}

// ---- broadcast --------------------------------------------------------------------

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedThenGetsTheOldestHeld) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    BroadcastSender<int> tx(ex, 64);
    auto rx = tx.subscribe();
    // 65 items go into room for 64 without a suspension between them, so item 0 is pushed out. The
    // receiver first learns Lagged{1}, then reads 1 to 64.
    for (int i = 0; i < 65; ++i) tx.send(i);
    EXPECT_EQ(co_await rx.receive(), BroadcastResult<int>(Lagged{1}));
    for (int i = 1; i < 65; ++i) {
      auto got = co_await rx.receive();
      // Index 0 of the result variant is the item; Lagged and Closed are the other outcomes.
      EXPECT_EQ(got, BroadcastResult<int>(std::in_place_index<0>, i));
    }
    EXPECT_EQ(rx.try_receive(), std::nullopt);
  });
}

TEST(Broadcast, LateSubscriberStartsAtTheNextItemAndEveryReceiverGetsEveryItem) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    BroadcastSender<int> tx(ex, 8);
    auto early = tx.subscribe();
    tx.send(1);
    auto late = tx.subscribe();
    tx.send(2);
    EXPECT_EQ(co_await early.receive(), BroadcastResult<int>(std::in_place_index<0>, 1));
    EXPECT_EQ(co_await early.receive(), BroadcastResult<int>(std::in_place_index<0>, 2));
    EXPECT_EQ(co_await late.receive(), BroadcastResult<int>(std::in_place_index<0>, 2));
  });
}

TEST(Broadcast, ClosedOnlyAfterEverySenderIsGoneAndEverythingIsRead) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto tx = std::make_unique<BroadcastSender<int>>(ex, 4);
    // This handle can create receivers but does not count as a sender: it is still alive at the
    // end, when Closed is expected.
    auto subscriber = tx->subscriber();
    auto rx = subscriber.subscribe();
    auto copy = std::make_unique<BroadcastSender<int>>(*tx);
    tx->send(1);
    tx.reset();
    EXPECT_EQ(co_await rx.receive(), BroadcastResult<int>(std::in_place_index<0>, 1));
    auto drop_later = [](std::unique_ptr<BroadcastSender<int>> s) -> asio::awaitable<void> {
      co_await pause(2ms);
      // The last sender dies with this coroutine right after sending, so the receiver has to get
      // the 2 before it sees Closed.
      s->send(2);
    };
    asio::co_spawn(ex, drop_later(std::move(copy)), asio::detached);
    EXPECT_EQ(co_await rx.receive(), BroadcastResult<int>(std::in_place_index<0>, 2));
    EXPECT_EQ(co_await rx.receive(), BroadcastResult<int>(Closed{}));
  });
}

TEST(Broadcast, SendWithoutReceiversIsDropped) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    BroadcastSender<int> tx(ex, 4);
    // Ten items exceed the capacity of 4, yet the later subscriber must see neither an item nor a
    // lag, because its position starts at subscription.
    for (int i = 0; i < 10; ++i) tx.send(i);
    auto rx = tx.subscribe();
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    tx.send(42);
    EXPECT_EQ(co_await rx.receive(), BroadcastResult<int>(std::in_place_index<0>, 42));
  });
}

TEST(Broadcast, CancelledReceiveKeepsItsPlace) {
  run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    BroadcastSender<int> tx(ex, 4);
    auto rx = tx.subscribe();
    auto outcome = co_await (rx.receive() || pause(2ms));
    // The operators flatten the receive's variant: the pause is the last alternative.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(outcome));
    tx.send(5);
    EXPECT_EQ(co_await rx.receive(), BroadcastResult<int>(std::in_place_index<0>, 5));
  });
}

TEST(Cancellation, SignalEndsAWaitWithOperationAborted) {
  asio::io_context ctx;
  auto [tx, rx] = make_bounded_queue<int>(ctx.get_executor(), 1);
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool done = false;
  auto waiter = [](QueueReceiver<int>* r) -> asio::awaitable<void> { (void)co_await r->receive(); };
  // Binding the slot to the completion handler is what lets `signal` reach the coroutine. The
  // waiter gets a pointer, so the receiver stays here and outlives the cancelled wait.
  asio::co_spawn(ctx, waiter(&rx), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   done = true;
                   failure = e;
                 }));
  ctx.run_for(5ms);
  EXPECT_FALSE(done);
  // Coroutines started by co_spawn react to terminal cancellation by default. The emit only
  // requests it; the second run_for lets the completion handler run.
  signal.emit(asio::cancellation_type::terminal);
  ctx.run_for(5ms);
  ASSERT_TRUE(done);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Cancelling the wait did not close the queue: the receiver is still alive, so an item is
  // accepted.
  EXPECT_TRUE(tx.try_send(1));
}

}  // namespace
}  // namespace whorlnode::support
