#pragma once
// What travels between the dispatcher and its callers: requests, replies,
// errors and events.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/error.hpp"
#include "resolver/resolver.hpp"
#include "storage/enrollment_storage.hpp"
#include "support/common_types.hpp"
#include "support/oneshot.hpp"
#include "template_store/shared_template_store.hpp"

namespace whorlnode::dispatcher {

// ---- requests ----------------------------------------------------------------
namespace req {
struct Ping {};
struct EnrollCount {};
struct SetLed { bool on = false; };
struct DeleteByPosition { SlotPosition position = 0; };
struct DeleteByUser { UserId user_id; };
struct DeleteAll {};
struct FindFreeSlot {};
struct EnrollUser { UserId user_id; };
struct EnrollByBadge { std::string badge; std::string contract; };
struct VerifyByBadge { std::string badge; std::string contract; std::optional<std::uint8_t> security_level; };
struct SetSecurityLevel { std::uint8_t level = 0; };
struct IdentifyOnce { std::optional<std::uint8_t> security_level; };
struct VerifyUser { UserId user_id; std::optional<std::uint8_t> security_level; };
struct SyncTemplates { std::vector<SyncEntry> entries; };
struct GetTemplate { SlotPosition position = 0; };
// With `users`, only those users are planned (what a change named); without,
// every user and template.
struct SyncFromStorage { std::optional<std::vector<UserId>> users; };
struct Reconcile {};
struct VerifyLastCapture { UserId user_id; std::optional<std::uint8_t> security_level; };
}  // namespace req

using Request = std::variant<req::Ping, req::EnrollCount, req::SetLed, req::DeleteByPosition,
                             req::DeleteByUser, req::DeleteAll, req::FindFreeSlot, req::EnrollUser,
                             req::EnrollByBadge, req::VerifyByBadge, req::SetSecurityLevel,
                             req::IdentifyOnce, req::VerifyUser, req::SyncTemplates, req::GetTemplate,
                             req::SyncFromStorage, req::Reconcile, req::VerifyLastCapture>;

// Where a request came from, so that the access trail can say how each
// outcome was asked for. Requests of the service's own (template sync, the
// light between sessions) carry none.
struct RequestOrigin {
  enum class Via : std::uint8_t { V2, Legacy, Session };
  Via via = Via::V2;
  std::string request_id;  // V2: the client's id from the topic
};
std::string_view via_name(RequestOrigin::Via via);  // "v2", "legacy", "session"

// Variant name and fields, e.g. `VerifyUser { user_id: "u1", security_level: Some(3) }`.
// Template bytes are summarised by their length.
std::string debug_string(const Request& request);
// Requests that wait for a finger and are skipped when their caller has gone.
bool is_interactive(const Request& request);
// The request's kind in lower snake case ("enroll_user", "sync_from_storage"),
// the same words clients use to ask for it.
std::string_view command_name(const Request& request);

// ---- replies -----------------------------------------------------------------
namespace reply {
struct Ok {};
struct Pong {};
struct EnrollCount { std::uint32_t count = 0; };
struct FreeSlot { std::optional<SlotPosition> position; };
struct EnrolledAt { SlotPosition position = 0; };
struct Identified { UserId user_id; SlotPosition position = 0; };
struct Unidentified {};
struct Verified {};
// `unfinished`: users the sync could not finish (a read failed, an upload of
// a new user's template did not happen); they are to be tried again.
struct SyncComplete {
  std::uint64_t total = 0;
  std::vector<SlotPosition> failed;
  std::vector<UserId> unfinished = {};
  bool complete() const { return failed.empty() && unfinished.empty(); }
};
struct Template { SlotPosition position = 0; Bytes bytes; };
}  // namespace reply

using Reply = std::variant<reply::Ok, reply::Pong, reply::EnrollCount, reply::FreeSlot, reply::EnrolledAt,
                           reply::Identified, reply::Unidentified, reply::Verified, reply::SyncComplete,
                           reply::Template>;

std::string debug_string(const Reply& reply);

// ---- errors ------------------------------------------------------------------
struct DispatcherError {
  enum class Kind : std::uint8_t {
    Shutdown,
    ReplyCancelled,
    Driver,
    Storage,
    NoFreeSlot,
    NotEnrolled,
    UserAlreadyEnrolled,
    EnrollTimeout,
    CaptureTimeout,
    VerifyFailed,
    InvalidSecurityLevel,
    StaleCapture,
    AlreadySyncing,
    BadFinger,
    EnrollFailed,
    DuplicateFingerprint,
    Resolve,
    TemplateStore,
    ModeNotAvailable,
  };
  Kind kind = Kind::Shutdown;
  // Payloads; which one is meaningful depends on the kind.
  std::optional<driver::DriverError> driver;
  std::optional<storage::StorageError> storage;
  std::optional<resolver::ResolverError> resolve;
  std::optional<template_store::TemplateStoreError> template_store;
  std::uint8_t step = 0;            // EnrollTimeout, EnrollFailed
  std::string what;                 // EnrollTimeout: "press", "release", "capture (finger kept lifting)"
  std::uint8_t level = 0;           // InvalidSecurityLevel
  std::uint8_t attempts = 0;        // BadFinger
  SlotPosition slot = 0;            // DuplicateFingerprint
  std::optional<UserId> existing_user;  // DuplicateFingerprint

  static DispatcherError of(Kind k) { DispatcherError e; e.kind = k; return e; }
  static DispatcherError from(driver::DriverError d) { auto e = of(Kind::Driver); e.driver = std::move(d); return e; }
  static DispatcherError from(storage::StorageError s) { auto e = of(Kind::Storage); e.storage = std::move(s); return e; }
  static DispatcherError from(resolver::ResolverError r) { auto e = of(Kind::Resolve); e.resolve = std::move(r); return e; }
  static DispatcherError from(template_store::TemplateStoreError t) {
    auto e = of(Kind::TemplateStore); e.template_store = std::move(t); return e;
  }
  static DispatcherError enroll_timeout(std::uint8_t step, std::string what) {
    auto e = of(Kind::EnrollTimeout); e.step = step; e.what = std::move(what); return e;
  }
  static DispatcherError invalid_security_level(std::uint8_t level) {
    auto e = of(Kind::InvalidSecurityLevel); e.level = level; return e;
  }
  static DispatcherError bad_finger(std::uint8_t attempts) { auto e = of(Kind::BadFinger); e.attempts = attempts; return e; }
  static DispatcherError enroll_failed(std::uint8_t step) { auto e = of(Kind::EnrollFailed); e.step = step; return e; }
  static DispatcherError duplicate_fingerprint(SlotPosition slot, std::optional<UserId> existing) {
    auto e = of(Kind::DuplicateFingerprint); e.slot = slot; e.existing_user = std::move(existing); return e;
  }

  // A reader-link I/O failure or time-out: counts toward the fatal budget.
  bool is_transport_failure() const { return kind == Kind::Driver && driver && driver->is_transport_failure(); }
  std::string message() const;
  std::string_view kind_name() const;  // "Shutdown", "Driver", ...
};

// The short kebab-case code of an error ("no-free-slot", "device-error", ...):
// what v2 replies carry and what the access trail records.
std::string_view error_code(const DispatcherError& error);

// A lower layer's error as the dispatcher's, ready to return from an operation.
template <class E>
std::unexpected<DispatcherError> wrap_error(E error) {
  return std::unexpected(DispatcherError::from(std::move(error)));
}

// The one answer to a request, and where it is sent.
using Answer = std::expected<Reply, DispatcherError>;
using ReplySender = support::OneShotSender<Answer>;

// The word that stands for an unknown holder in the duplicate-fingerprint text.
inline constexpr std::string_view kUnknownUser = "unknown";

// ---- events ------------------------------------------------------------------
namespace event {
struct DeviceConnected {};
struct FingerTouched {};
struct Identified { UserId user_id; std::optional<nlohmann::json> user; SlotPosition position = 0; };
struct Unidentified {};
struct EnrollWaiting { std::uint8_t step = 0; };
struct EnrollStepComplete { std::uint8_t step = 0; };
struct EnrollStepRetrying { std::uint8_t step = 0; std::string reason; };
struct SyncProgress { std::uint64_t done = 0; std::uint64_t total = 0; };
struct Fatal { std::string reason; };
}  // namespace event

using DispatcherEvent = std::variant<event::DeviceConnected, event::FingerTouched, event::Identified,
                                     event::Unidentified, event::EnrollWaiting, event::EnrollStepComplete,
                                     event::EnrollStepRetrying, event::SyncProgress, event::Fatal>;

std::string debug_string(const DispatcherEvent& event);

// What the core task's completion yields.
enum class DispatcherOutcome : std::uint8_t { Clean, Fatal };

}  // namespace whorlnode::dispatcher
