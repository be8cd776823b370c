// Placeholder until identify and verify land.
#include "dispatcher/operations.hpp"

namespace whorlnode::dispatcher {

asio::awaitable<Answer> handle_identify_once(DispatcherState&, req::IdentifyOnce) {
  co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::ModeNotAvailable));
}
asio::awaitable<Answer> handle_verify_user(DispatcherState&, req::VerifyUser) {
  co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::ModeNotAvailable));
}
asio::awaitable<Answer> handle_verify_by_badge(DispatcherState&, req::VerifyByBadge) {
  co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::ModeNotAvailable));
}
asio::awaitable<Answer> handle_verify_last_capture(DispatcherState&, req::VerifyLastCapture) {
  co_return std::unexpected(DispatcherError::of(DispatcherError::Kind::ModeNotAvailable));
}

}  // namespace whorlnode::dispatcher
