#include "dispatcher/handle.hpp"

#include <utility>

namespace whorlnode::dispatcher {

DispatcherHandle::DispatcherHandle(asio::any_io_executor executor, RequestSender requests,
                                   support::BroadcastSubscriber<DispatcherEvent> events)
    : executor_(std::move(executor)), requests_(std::move(requests)), events_(std::move(events)) {}

asio::awaitable<Answer> DispatcherHandle::request(Request request, std::optional<RequestOrigin> origin) {
  auto [reply_tx, reply_rx] = support::make_oneshot<Answer>(executor_);
  bool queued = false;
  {
    // The queue stays open for as long as a handle exists, not for as long
    // as answers are awaited: a caller waiting here must not keep the
    // dispatcher alive after every handle has gone.
    RequestSender sender = requests_;
    QueuedRequest item{std::move(request), std::move(reply_tx), std::move(origin)};
    queued = co_await sender.send(std::move(item));
  }
  if (!queued) co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::Shutdown));
  auto answer = co_await reply_rx.receive();
  if (!answer) co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::Shutdown));
  co_return std::move(*answer);
}

EventReceiver DispatcherHandle::subscribe() const { return events_.subscribe(); }

}  // namespace whorlnode::dispatcher
