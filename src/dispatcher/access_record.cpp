/*
 * Turns a finished request and its answer into at most one event for the access trail.
 * access_event_of picks a helper by request kind; the helper decides whether anything is recorded
 * and under which event name, and access_event_of then adds the time and origin. The core task
 * asks may_leave_record first, because the handler consumes the request and a copy must be kept.
 * The two visitors must therefore list the same kinds: one missing from either leaves no record.
 * refused_at_sensor afterwards rewrites an event whose matched user was turned away.
 */
#include "dispatcher/access_record.hpp"

#include <string>
#include <utility>
#include <variant>

#include "support/overloaded.hpp"

namespace whorlnode::dispatcher {
namespace {

using Kind = DispatcherError::Kind;
using ResolveKind = resolver::ResolverError::Kind;
using support::overloaded;
using trail::AccessEvent;

// A badge request names its user the way the credentials database does.
UserId badge_user(const std::string& contract, const std::string& badge) { return contract + "::" + badge; }

// Fills only what the outcome itself tells; time, via and request id stay unset until
// access_event_of adds them.
AccessEvent named(std::string event, std::optional<UserId> user_id = std::nullopt,
                  std::optional<SlotPosition> position = std::nullopt) {
  AccessEvent e;
  e.event = std::move(event);
  e.user_id = std::move(user_id);
  e.position = position;
  return e;
}

// A user the resolver does not know or has disabled, or (to verify) one the
// reader holds no finger of: the request is refused for who asked.
std::optional<std::string> refusal_reason(const DispatcherError& error, bool verifying) {
  // Other resolver errors say nothing about the user, so they give no reason: a verify then leaves
  // no record, an enrolment is recorded as failed.
  if (error.kind == Kind::Resolve && error.resolve) {
    switch (error.resolve->kind) {
      case ResolveKind::UserNotFound: return "user-not-found";
      case ResolveKind::BadgeNotFound: return "badge-not-found";
      case ResolveKind::UserDisabled: return "user-disabled";
      default: return std::nullopt;
    }
  }
  // Only a verify is refused for want of a finger; for an enrolment the same error would be an
  // ordinary failure.
  if (verifying && error.kind == Kind::NotEnrolled) return "not-enrolled";
  return std::nullopt;
}

// Names the user as the request did, even one the resolver does not know: contract "A" with badge
// "17" is recorded as "A::17".
std::optional<AccessEvent> refused(const DispatcherError& error, const UserId& user, bool verifying) {
  auto reason = refusal_reason(error, verifying);
  if (!reason) return std::nullopt;
  AccessEvent e = named("refused", user);
  e.error = std::string(error_code(error));
  e.reason = std::move(reason);
  return e;
}

std::optional<AccessEvent> identify_event(const Answer& answer) {
  if (!answer) return std::nullopt;  // no finger, or the reader failed: nobody was turned away
  if (const auto* hit = std::get_if<reply::Identified>(&*answer)) return named("identified", hit->user_id, hit->position);
  // The core task may still turn this event into a refusal, when the reader matched a finger whose
  // user is disabled.
  if (std::holds_alternative<reply::Unidentified>(*answer)) return named("unidentified");
  return std::nullopt;
}

std::optional<AccessEvent> verify_event(const Answer& answer, const UserId& user) {
  // Success alone decides; which reply the answer holds is not looked at.
  if (answer) return named("verified", user);
  if (answer.error().kind == Kind::VerifyFailed) return named("verify-failed", user);
  return refused(answer.error(), user, true);
}

// Tests run from the narrowest outcome to the widest: a refusal, then the errors that leave
// nothing, and whatever remains becomes "enroll-failed" with its error code.
std::optional<AccessEvent> enroll_event(const Answer& answer, const UserId& user) {
  if (answer) {
    if (const auto* at = std::get_if<reply::EnrolledAt>(&*answer)) return named("enrolled", user, at->position);
    return std::nullopt;
  }
  const auto& error = answer.error();
  if (auto refusal = refused(error, user, false)) return refusal;
  // Nobody is left to tell: the caller has gone, or the service is stopping.
  if (error.kind == Kind::ReplyCancelled || error.kind == Kind::Shutdown) return std::nullopt;
  AccessEvent e = named("enroll-failed", user);
  e.error = std::string(error_code(error));
  return e;
}

// The caller builds the event beforehand, since only the request says what was to be deleted; it
// is dropped if the delete failed.
std::optional<AccessEvent> delete_event(const Answer& answer, AccessEvent e) {
  if (!answer) return std::nullopt;  // a failed delete leaves what it found
  return e;
}

}  // namespace

// A new request kind falls silently into the catch-all and is not recorded; the compiler will not
// point it out.
bool may_leave_record(const Request& request) {
  return std::visit(overloaded{
                        [](const req::IdentifyOnce&) { return true; },
                        [](const req::VerifyUser&) { return true; },
                        [](const req::VerifyByBadge&) { return true; },
                        [](const req::VerifyLastCapture&) { return true; },
                        [](const req::EnrollUser&) { return true; },
                        [](const req::EnrollByBadge&) { return true; },
                        [](const req::DeleteByPosition&) { return true; },
                        [](const req::DeleteByUser&) { return true; },
                        [](const req::DeleteAll&) { return true; },
                        [](const auto&) { return false; },
                    },
                    request);
}

// The visitor's lambdas must share one return type, which is why the catch-all spells out its own.
std::optional<trail::AccessEvent> access_event_of(const Request& request, const Answer& answer,
                                                  const std::optional<RequestOrigin>& origin,
                                                  std::chrono::system_clock::time_point at) {
  std::optional<AccessEvent> event = std::visit(
      overloaded{
          [&](const req::IdentifyOnce&) { return identify_event(answer); },
          [&](const req::VerifyUser& r) { return verify_event(answer, r.user_id); },
          [&](const req::VerifyLastCapture& r) { return verify_event(answer, r.user_id); },
          [&](const req::VerifyByBadge& r) { return verify_event(answer, badge_user(r.contract, r.badge)); },
          [&](const req::EnrollUser& r) { return enroll_event(answer, r.user_id); },
          [&](const req::EnrollByBadge& r) { return enroll_event(answer, badge_user(r.contract, r.badge)); },
          [&](const req::DeleteByPosition& r) {
            // Only the slot is known here; no user is looked up for it.
            return delete_event(answer, named("deleted", std::nullopt, r.position));
          },
          [&](const req::DeleteByUser& r) { return delete_event(answer, named("deleted", r.user_id)); },
          [&](const req::DeleteAll&) { return delete_event(answer, named("deleted-all")); },
          [](const auto&) -> std::optional<AccessEvent> { return std::nullopt; },
      },
      request);
  if (!event) return std::nullopt;
  event->at = at;
  // Without an origin, via and request id stay unset; the request id is copied for V2 requests
  // only.
  if (origin) {
    event->via = std::string(via_name(origin->via));
    if (origin->via == RequestOrigin::Via::V2) event->request_id = origin->request_id;
  }
  return event;
}

// Time, via and request id carry over from the event passed in; only the outcome and the user
// change.
trail::AccessEvent refused_at_sensor(trail::AccessEvent unidentified, UserId user) {
  trail::AccessEvent e = std::move(unidentified);
  e.event = "refused";
  e.user_id = std::move(user);
  // The code comes from building the resolver's own user-disabled error, so it follows that error
  // if its code changes. It reads the user from the event, because `user` has been moved from by
  // now.
  e.error = std::string(error_code(DispatcherError::from(resolver::ResolverError::user_disabled(*e.user_id))));
  e.reason = "user-disabled";
  return e;
}

}  // namespace whorlnode::dispatcher
