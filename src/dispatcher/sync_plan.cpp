// Placeholder until planning and reconcile land.
#include "dispatcher/operations.hpp"

namespace whorlnode::dispatcher {

asio::awaitable<Plan> plan_from_storage(DispatcherState&, bool) {
  co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::ModeNotAvailable));
}
asio::awaitable<Plan> reconcile(DispatcherState&, bool) {
  co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::ModeNotAvailable));
}

}  // namespace whorlnode::dispatcher
