/*
 * Hands publications to the MQTT client and turns a full outgoing queue into a short wait. The
 * awaited path and the backlog both offer the same message again after a millisecond while the
 * queue is full and the connection is up; on another refusal they log it and drop the message. The
 * backlog runs one drain coroutine at a time.
 */
#include "mqtt/publisher.hpp"

#include <chrono>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/log.hpp"

namespace whorlnode::mqtt {
asio::awaitable<void> publish(std::shared_ptr<MqttClient> client, Publication publication) {
  for (;;) {
    auto sent = client->publish(publication, kQos, false);
    if (sent) co_return;
    // A full queue on a live connection drains by itself: wait for room as a
    // bounded queue would. Anything else is final.
    if (sent.error().code == kQueueFullCode && client->is_connected()) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    WLOG_WARN(kBrokerTarget, "publish failed", {"topic", publication.topic}, {"error", sent.error().message()});
    co_return;
  }
}

asio::awaitable<void> publish_all(std::shared_ptr<MqttClient> client, std::vector<Publication> publications,
                                  std::string_view sent_line) {
  for (auto& p : publications) {
    if (!sent_line.empty()) WLOG_INFO(kBrokerTarget, std::string(sent_line), {"reply_topic", p.topic});
    co_await publish(client, std::move(p));
  }
}

void PublishBacklog::push(Publication publication) {
  items_.push_back(std::move(publication));
  // A running drain tests the queue again after every pop, so it reaches this item too.
  if (draining_) return;
  draining_ = true;
  auto task = drain(shared_from_this());
  asio::co_spawn(executor_, std::move(task), asio::detached);
}

asio::awaitable<void> PublishBacklog::drain(std::shared_ptr<PublishBacklog> self) {
  auto& items = self->items_;
  while (!items.empty()) {
    auto sent = self->client_->publish(items.front(), kQos, false);
    if (!sent && sent.error().code == kQueueFullCode && self->client_->is_connected()) {
      // The item stays at the front during the pause, so later pushes line up behind it and the
      // order holds.
      asio::steady_timer pause(self->executor_, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (!sent) {
      WLOG_WARN(kBrokerTarget, "publish failed", {"topic", items.front().topic}, {"error", sent.error().message()});
    }
    items.pop_front();
  }
  // Nothing suspends between the empty test and this line, so on the one thread a push is either
  // seen by the loop or starts a new drain.
  self->draining_ = false;
}

}  // namespace whorlnode::mqtt
