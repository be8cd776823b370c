#pragma once
// The way into the dispatcher: queue a request and wait for its one answer,
// or subscribe to the dispatcher's events.

#include <cstddef>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "dispatcher/messages.hpp"
#include "support/bounded_queue.hpp"
#include "support/broadcast.hpp"

namespace whorlnode::dispatcher {

inline constexpr std::size_t kRequestQueueCapacity = 32;
inline constexpr std::size_t kEventCapacity = 64;

// What travels through the request queue: the request and where its answer goes.
struct QueuedRequest {
  Request request;
  ReplySender reply;
  std::optional<RequestOrigin> origin;
};

using RequestSender = support::QueueSender<QueuedRequest>;
using RequestReceiver = support::QueueReceiver<QueuedRequest>;
using EventReceiver = support::BroadcastReceiver<DispatcherEvent>;

// Cheap to copy; the copies share the request queue and the event channel.
// The dispatcher ends cleanly once every copy is gone.
class DispatcherHandle {
 public:
  DispatcherHandle(asio::any_io_executor executor, RequestSender requests,
                   support::BroadcastSubscriber<DispatcherEvent> events);

  // Queues the request (waiting while the queue is full) and waits for its
  // answer, however long the operation takes. Shutdown when the dispatcher
  // has ended or ends before answering. Abandoning the call tells the
  // dispatcher that nobody waits for the answer any more. Once the request
  // is queued the call no longer uses this handle object, which may go away
  // meanwhile; the queue closes when the last handle copy is gone, whatever
  // calls are still waiting.
  // `origin` says who asked, for the access trail.
  asio::awaitable<Answer> request(Request request, std::optional<RequestOrigin> origin = std::nullopt);

  // A receiver of every event sent from now on.
  EventReceiver subscribe() const;

 private:
  asio::any_io_executor executor_;
  RequestSender requests_;
  support::BroadcastSubscriber<DispatcherEvent> events_;
};

}  // namespace whorlnode::dispatcher
