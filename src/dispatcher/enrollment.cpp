// Placeholder until the enrollment flow lands.
#include "dispatcher/operations.hpp"

namespace whorlnode::dispatcher {

asio::awaitable<Answer> handle_enroll_user(DispatcherState&, req::EnrollUser) {
  co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::ModeNotAvailable));
}
asio::awaitable<Answer> handle_enroll_by_badge(DispatcherState&, req::EnrollByBadge) {
  co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::ModeNotAvailable));
}

}  // namespace whorlnode::dispatcher
