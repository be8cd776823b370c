/*
 * Turns the dispatcher's requests, replies, events and errors into text, and sorts out which
 * requests are interactive. The debug strings show a value with its fields, while the command
 * names, error codes and origin names are fixed words that depend on the type or enumerator alone.
 * The variants are taken apart with std::visit over one lambda per alternative and no catch-all,
 * so a new alternative does not compile until it has its text here. Templates are shown by their
 * length and not their bytes. The functions keep no state and only read their argument.
 */
#include "dispatcher/messages.hpp"
#include "support/overloaded.hpp"

#include <fmt/format.h>

namespace whorlnode::dispatcher {
namespace {

using support::overloaded;

// Puts a string in double quotes so that its ends stay visible between the other fields. For
// example, a"b\c comes out as "a\"b\\c".
std::string dq(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash is escaped as well as the quote; otherwise a value ending in a backslash would
    // appear to escape the closing quote.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Keeps an absent level apart from a given one: level 3 reads Some(3), no level reads None. fmt
// prints a std::uint8_t as a number, not as a character.
std::string opt_level(const std::optional<std::uint8_t>& l) {
  return l ? fmt::format("Some({})", *l) : std::string("None");
}

}  // namespace

// Doubled braces in the formats stand for literal ones, so SetLed with on set gives SetLed { on:
// true }. The lambdas that return a bare literal name std::string as their result, because
// std::visit needs the same return type from each alternative.
std::string debug_string(const Request& request) {
  return std::visit(
      overloaded{
          [](const req::Ping&) -> std::string { return "Ping"; },
          [](const req::EnrollCount&) -> std::string { return "EnrollCount"; },
          [](const req::SetLed& r) { return fmt::format("SetLed {{ on: {} }}", r.on); },
          [](const req::DeleteByPosition& r) { return fmt::format("DeleteByPosition({})", r.position); },
          [](const req::DeleteByUser& r) { return fmt::format("DeleteByUser({})", dq(r.user_id)); },
          [](const req::DeleteAll&) -> std::string { return "DeleteAll"; },
          [](const req::FindFreeSlot&) -> std::string { return "FindFreeSlot"; },
          [](const req::EnrollUser& r) { return fmt::format("EnrollUser {{ user_id: {} }}", dq(r.user_id)); },
          [](const req::EnrollByBadge& r) {
            return fmt::format("EnrollByBadge {{ badge: {}, contract: {} }}", dq(r.badge), dq(r.contract));
          },
          [](const req::VerifyByBadge& r) {
            return fmt::format("VerifyByBadge {{ badge: {}, contract: {}, security_level: {} }}", dq(r.badge),
                               dq(r.contract), opt_level(r.security_level));
          },
          [](const req::SetSecurityLevel& r) { return fmt::format("SetSecurityLevel {{ level: {} }}", r.level); },
          [](const req::IdentifyOnce& r) {
            return fmt::format("IdentifyOnce {{ security_level: {} }}", opt_level(r.security_level));
          },
          [](const req::VerifyUser& r) {
            return fmt::format("VerifyUser {{ user_id: {}, security_level: {} }}", dq(r.user_id),
                               opt_level(r.security_level));
          },
          [](const req::SyncTemplates& r) {
            // Entries for slots 4 and 7 are joined with a comma, each in the form SyncEntry {
            // position: 4, template: [498 bytes] }. The text being empty marks the first entry,
            // which works because each entry adds some text.
            std::string entries;
            for (const auto& e : r.entries) {
              if (!entries.empty()) entries += ", ";
              entries += fmt::format("SyncEntry {{ position: {}, template: [{} bytes] }}", e.position,
                                     e.template_bytes.size());
            }
            return fmt::format("SyncTemplates {{ entries: [{}] }}", entries);
          },
          [](const req::GetTemplate& r) { return fmt::format("GetTemplate {{ position: {} }}", r.position); },
          [](const req::SyncFromStorage& r) -> std::string {
            // An absent user list and an empty one are different requests and read differently:
            // the first is the bare name, the second SyncFromStorage { users: 0 }. A list is shown
            // by its size, not by its ids.
            if (!r.users) return "SyncFromStorage";
            return fmt::format("SyncFromStorage {{ users: {} }}", r.users->size());
          },
          [](const req::Reconcile&) -> std::string { return "Reconcile"; },
          [](const req::VerifyLastCapture& r) {
            return fmt::format("VerifyLastCapture {{ user_id: {}, security_level: {} }}", dq(r.user_id),
                               opt_level(r.security_level));
          },
      },
      request);
}

// The lambdas return string literals, so the view stays valid after the request is gone. They
// share the type const char*, which std::visit requires, and the conversion to a view happens on
// return.
std::string_view command_name(const Request& request) {
  return std::visit(overloaded{
                        [](const req::Ping&) { return "ping"; },
                        [](const req::EnrollCount&) { return "enroll_count"; },
                        [](const req::SetLed&) { return "set_led"; },
                        [](const req::DeleteByPosition&) { return "delete_by_position"; },
                        [](const req::DeleteByUser&) { return "delete_by_user"; },
                        [](const req::DeleteAll&) { return "delete_all"; },
                        [](const req::FindFreeSlot&) { return "find_free_slot"; },
                        [](const req::EnrollUser&) { return "enroll_user"; },
                        [](const req::EnrollByBadge&) { return "enroll_by_badge"; },
                        [](const req::VerifyByBadge&) { return "verify_by_badge"; },
                        [](const req::SetSecurityLevel&) { return "set_security_level"; },
                        [](const req::IdentifyOnce&) { return "identify_once"; },
                        [](const req::VerifyUser&) { return "verify_user"; },
                        [](const req::SyncTemplates&) { return "sync_templates"; },
                        [](const req::GetTemplate&) { return "get_template"; },
                        [](const req::SyncFromStorage&) { return "sync_from_storage"; },
                        [](const req::Reconcile&) { return "reconcile"; },
                        [](const req::VerifyLastCapture&) { return "verify_last_capture"; },
                    },
                    request);
}

// VerifyLastCapture is left out because it reuses an earlier capture and does not wait for a
// finger. A type not listed here gives false without any compile error, unlike in the visits
// above, so a new request that needs a person at the sensor has to be added by hand.
bool is_interactive(const Request& request) {
  return std::holds_alternative<req::EnrollUser>(request) || std::holds_alternative<req::EnrollByBadge>(request) ||
         std::holds_alternative<req::VerifyByBadge>(request) || std::holds_alternative<req::IdentifyOnce>(request) ||
         std::holds_alternative<req::VerifyUser>(request);
}

std::string debug_string(const Reply& reply) {
  return std::visit(
      overloaded{
          [](const reply::Ok&) -> std::string { return "Ok"; },
          [](const reply::Pong&) -> std::string { return "Pong"; },
          [](const reply::EnrollCount& r) { return fmt::format("EnrollCount({})", r.count); },
          [](const reply::FreeSlot& r) {
            // A full reader is a normal reply and reads FreeSlot(None), while slot 0 reads
            // FreeSlot(Some(0)); the two must not be confused.
            return r.position ? fmt::format("FreeSlot(Some({}))", *r.position) : std::string("FreeSlot(None)");
          },
          [](const reply::EnrolledAt& r) { return fmt::format("EnrolledAt({})", r.position); },
          [](const reply::Identified& r) {
            return fmt::format("Identified {{ user_id: {}, position: {} }}", dq(r.user_id), r.position);
          },
          [](const reply::Unidentified&) -> std::string { return "Unidentified"; },
          [](const reply::Verified&) -> std::string { return "Verified"; },
          [](const reply::SyncComplete& r) {
            std::string failed;
            for (auto p : r.failed) failed += (failed.empty() ? "" : ", ") + std::to_string(p);
            // The unfinished users appear only when there are some. With a total of 5 and slots 4
            // and 7 failed, the text is SyncComplete { total: 5, failed: [4, 7] }; if user u1 was
            // also left over, unfinished: ["u1"] follows the failed list.
            if (r.unfinished.empty()) return fmt::format("SyncComplete {{ total: {}, failed: [{}] }}", r.total, failed);
            std::string unfinished;
            for (const auto& u : r.unfinished) unfinished += (unfinished.empty() ? "" : ", ") + dq(u);
            return fmt::format("SyncComplete {{ total: {}, failed: [{}], unfinished: [{}] }}", r.total, failed,
                               unfinished);
          },
          [](const reply::Template& r) {
            return fmt::format("Template {{ position: {}, bytes: [{} bytes] }}", r.position, r.bytes.size());
          },
      },
      reply);
}

// The kind decides which of the other fields are read, so a field such as step or level matters
// only for the kinds that print it. Errors that wrap another one put a prefix before its text; if
// the inner error is not set, the prefix stands alone instead of an empty optional being read.
std::string DispatcherError::message() const {
  switch (kind) {
    case Kind::Shutdown: return "dispatcher shut down";
    case Kind::ReplyCancelled: return "reply channel cancelled";
    case Kind::Driver: return "driver: " + (driver ? driver->message() : std::string());
    case Kind::Storage: return "storage: " + (storage ? storage->message() : std::string());
    // The number is written into the text and does not follow kSlotCount, so a change of the slot
    // count has to be made here too.
    case Kind::NoFreeSlot: return "device has no free slots (all 3000 occupied)";
    case Kind::NotEnrolled: return "unknown user or position";
    case Kind::UserAlreadyEnrolled: return "user is already enrolled";
    // The step and the words come from the caller of wait_for_finger(): step 2 with "finger lift"
    // gives "enrollment step 2 timed out waiting for finger lift".
    case Kind::EnrollTimeout: return fmt::format("enrollment step {} timed out waiting for {}", step, what);
    case Kind::CaptureTimeout: return "timed out waiting for finger press";
    case Kind::VerifyFailed: return "1:1 verify did not match the stored template";
    // The range includes both ends and repeats kMinSecurityLevel and kMaxSecurityLevel by hand, so
    // it must change along with them. A request for level 6 ends in "got 6".
    case Kind::InvalidSecurityLevel: return fmt::format("security level must be 1..=5, got {}", level);
    case Kind::StaleCapture: return "no fresh capture is available to reuse";
    case Kind::AlreadySyncing: return "a template sync is already in progress";
    case Kind::BadFinger: return fmt::format("image quality too poor after {} attempts", attempts);
    case Kind::EnrollFailed: return fmt::format("device reported enroll-failed on step {}", step);
    case Kind::DuplicateFingerprint:
      // The slot may have no known user, in which case kUnknownUser takes the name's place. The
      // cast to a view gives both branches one type without copying the name.
      return fmt::format("finger is already enrolled at slot {} (existing user: {})", slot,
                         existing_user ? std::string_view(*existing_user) : kUnknownUser);
    case Kind::Resolve: return "resolve: " + (resolve ? resolve->message() : std::string());
    case Kind::TemplateStore: return "template store: " + (template_store ? template_store->message() : std::string());
    case Kind::ModeNotAvailable: return "operation not available in current mode";
  }
  // Reached only if kind holds a value that none of the cases names. Leaving out a default case
  // lets a compiler warn when a new kind has no text.
  return "dispatcher error";
}

// The enumerator's number is the index into the table, so the names must stand in the order in
// which Kind declares them. A kind inserted in the middle needs its name at the same place here,
// or the later ones get the wrong name. The table is static, so the returned view stays valid.
std::string_view DispatcherError::kind_name() const {
  static constexpr std::string_view names[] = {
      "Shutdown",      "ReplyCancelled", "Driver",         "Storage",         "NoFreeSlot",
      "NotEnrolled",   "UserAlreadyEnrolled", "EnrollTimeout", "CaptureTimeout", "VerifyFailed",
      "InvalidSecurityLevel", "StaleCapture", "AlreadySyncing", "BadFinger",   "EnrollFailed",
      "DuplicateFingerprint", "Resolve",   "TemplateStore",  "ModeNotAvailable",
  };
  return names[static_cast<std::size_t>(kind)];
}

std::string debug_string(const DispatcherEvent& ev) {
  return std::visit(
      overloaded{
          [](const event::DeviceConnected&) -> std::string { return "DeviceConnected"; },
          [](const event::FingerTouched&) -> std::string { return "FingerTouched"; },
          [](const event::Identified& e) {
            // The document is printed as compact JSON on one line, not quoted like the user id.
            // None means that the event carries no document, as happens without a resolver or
            // after a failed fetch.
            return fmt::format("Identified {{ user_id: {}, user: {}, position: {} }}", dq(e.user_id),
                               e.user ? e.user->dump() : std::string("None"), e.position);
          },
          [](const event::Unidentified&) -> std::string { return "Unidentified"; },
          [](const event::EnrollWaiting& e) { return fmt::format("EnrollWaiting {{ step: {} }}", e.step); },
          [](const event::EnrollStepComplete& e) { return fmt::format("EnrollStepComplete {{ step: {} }}", e.step); },
          [](const event::EnrollStepRetrying& e) {
            return fmt::format("EnrollStepRetrying {{ step: {}, reason: {} }}", e.step, dq(e.reason));
          },
          [](const event::SyncProgress& e) {
            return fmt::format("SyncProgress {{ done: {}, total: {} }}", e.done, e.total);
          },
          [](const event::Fatal& e) { return fmt::format("Fatal {{ reason: {} }}", dq(e.reason)); },
      },
      ev);
}

}  // namespace whorlnode::dispatcher

namespace whorlnode::dispatcher {

// A value outside the enumerators falls through the switch and reads as v2, so the caller gets a
// name in any case.
std::string_view via_name(RequestOrigin::Via via) {
  switch (via) {
    case RequestOrigin::Via::V2: return "v2";
    case RequestOrigin::Via::Legacy: return "legacy";
    case RequestOrigin::Via::Session: return "session";
  }
  return "v2";
}

// The code depends on the kind alone, so different causes can share one: a disabled user refused
// by require_enabled() and a failed lookup both give resolve-error. The detail is found in
// message(). Callers that compare these words rely on their exact spelling, which is separate from
// the names in kind_name().
std::string_view error_code(const DispatcherError& error) {
  using Kind = DispatcherError::Kind;
  switch (error.kind) {
    case Kind::Shutdown: return "dispatcher-shutdown";
    case Kind::ReplyCancelled: return "reply-cancelled";
    case Kind::Driver: return "device-error";
    case Kind::Storage: return "storage-error";
    case Kind::NoFreeSlot: return "no-free-slot";
    case Kind::NotEnrolled: return "not-enrolled";
    case Kind::UserAlreadyEnrolled: return "user-already-enrolled";
    case Kind::EnrollTimeout: return "enroll-timeout";
    case Kind::CaptureTimeout: return "capture-timeout";
    case Kind::VerifyFailed: return "verify-failed";
    case Kind::InvalidSecurityLevel: return "invalid-security-level";
    case Kind::StaleCapture: return "stale-capture";
    case Kind::AlreadySyncing: return "already-syncing";
    case Kind::BadFinger: return "bad-finger";
    case Kind::EnrollFailed: return "enroll-failed";
    case Kind::DuplicateFingerprint: return "duplicate-fingerprint";
    case Kind::Resolve: return "resolve-error";
    case Kind::TemplateStore: return "template-store-error";
    case Kind::ModeNotAvailable: return "mode-not-available";
  }
  // Stands in for a kind that none of the cases covers, so the result is never an empty code.
  return "internal-error";
}

}  // namespace whorlnode::dispatcher
