#pragma once
// Every MQTT topic the service and its operator's client use, and the table of
// the legacy request topics: one row per topic says what its publications ask
// for, what their payload holds, whether a retained one is acted on and where
// the outcome is published. Decoding, the subscriptions, the retained rule and
// the legacy answers are all read off this table, so a new legacy topic is one
// row here plus its handling in the codec and the router.
//
// Nothing here knows the dispatcher: the operator's client includes this file
// alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace whorlnode::mqtt::topics {

// ---- v2 -------------------------------------------------------------------------
// A request carries a JSON envelope on the request prefix plus the client's id;
// the one reply goes to the reply prefix plus the same id. Never honoured when
// retained.
inline constexpr std::string_view kV2RequestPrefix = "/whorlnode/v2/request/";
inline constexpr std::string_view kV2RequestFilter = "/whorlnode/v2/request/+";
inline constexpr std::string_view kV2ReplyPrefix = "/whorlnode/v2/reply/";
inline constexpr std::string_view kV2EventPrefix = "/whorlnode/v2/event/";

// Whether a topic is a v2 request: the prefix and any last level, even an empty one.
constexpr bool is_v2_request(std::string_view topic) { return topic.starts_with(kV2RequestPrefix); }
// The client's id in a v2 request topic.
constexpr std::string_view v2_request_id(std::string_view topic) { return topic.substr(kV2RequestPrefix.size()); }

// ---- legacy request topics ------------------------------------------------------------
inline constexpr std::string_view kPing = "/whorlnode/ping";
inline constexpr std::string_view kEnable = "/whorlnode/enable";
inline constexpr std::string_view kDisable = "/whorlnode/disable";
inline constexpr std::string_view kEnroll = "/whorlnode/enroll";
inline constexpr std::string_view kCancelEnroll = "/whorlnode/cancel_enroll";
inline constexpr std::string_view kDeleteAll = "/whorlnode/delete/all";
inline constexpr std::string_view kDeleteOne = "/whorlnode/delete/one";
inline constexpr std::string_view kAddData = "/whorlnode/add_data";
inline constexpr std::string_view kVerifyUser = "/whorlnode/verify_user";

// ---- legacy result and announcement topics ----------------------------------------------
inline constexpr std::string_view kDisconnected = "/whorlnode/disconnected";  // the last will
inline constexpr std::string_view kConnected = "/whorlnode/connected";
inline constexpr std::string_view kDataSync = "/whorlnode/data_sync";
inline constexpr std::string_view kDataSyncSuccess = "/whorlnode/data_sync/success";
inline constexpr std::string_view kEnrollSuccess = "/whorlnode/enroll/success";
inline constexpr std::string_view kEnrollStepError = "/whorlnode/enroll/step/error";
inline constexpr std::string_view kEnrollStepPrefix = "/whorlnode/enroll/step/";  // + 1, 2 or 3
inline constexpr std::string_view kDeleteAllSuccess = "/whorlnode/delete/all/success";
inline constexpr std::string_view kDeleteAllError = "/whorlnode/delete/all/error";
inline constexpr std::string_view kDeleteOneSuccess = "/whorlnode/delete/one/success";
inline constexpr std::string_view kDeleteOneError = "/whorlnode/delete/one/error";
inline constexpr std::string_view kTouched = "/whorlnode/touched";
inline constexpr std::string_view kIdentified = "/whorlnode/identified";
inline constexpr std::string_view kUnidentified = "/whorlnode/unidentified";
// The cabinet's controller board; its payloads are plain-text buzzer commands.
inline constexpr std::string_view kPcbControl = "pcb-control";

// What a legacy publication asks for. Decoding and the legacy answers switch
// on it; two topics may ask for the same thing.
enum class Asks : std::uint8_t { Ping, Enable, Disable, Enroll, DeleteAll, DeleteOne, Reconcile, Verify };

// What a legacy payload holds.
enum class Carries : std::uint8_t {
  Nothing,       // the payload is ignored
  EnrollObject,  // {"user"} or {"badge","contract"}, strings or null
  VerifyObject,  // the enroll object plus "security_level"
  Slot,          // one JSON integer
};

struct LegacyTopic {
  std::string_view topic;
  Asks asks;
  Carries carries;
  // A broker hands a retained message to every new subscription, that is at
  // every start of the service: only what is harmless to repeat is honoured.
  bool honoured_when_retained;
  // Published before the request is queued; empty for none.
  std::string_view started;
  // Where a success and a failure are published; empty where nothing is.
  std::string_view success;
  std::string_view failure;
};

// In the order they are subscribed. Deletes, enrollment, reconcile and verify
// are never replayed from a retained message: one retained delete-all would
// otherwise wipe the reader at every restart; switching identification on or
// off (a controller may retain "enable" on purpose) and the sign of life are.
// Enrollment also publishes "buzzer/triple" or "buzzer/double" on the board
// after its success or failure.
inline constexpr LegacyTopic kLegacy[] = {
    // topic        asks              carries                 retained  started     success             failure
    {kPing,         Asks::Ping,       Carries::Nothing,       true,     {},         kConnected,         {}},
    {kEnable,       Asks::Enable,     Carries::Nothing,       true,     {},         {},                 {}},
    {kDisable,      Asks::Disable,    Carries::Nothing,       true,     {},         {},                 {}},
    {kEnroll,       Asks::Enroll,     Carries::EnrollObject,  false,    {},         kEnrollSuccess,     kEnrollStepError},
    {kCancelEnroll, Asks::Disable,    Carries::Nothing,       true,     {},         {},                 {}},
    {kDeleteAll,    Asks::DeleteAll,  Carries::Nothing,       false,    {},         kDeleteAllSuccess,  kDeleteAllError},
    {kDeleteOne,    Asks::DeleteOne,  Carries::Slot,          false,    {},         kDeleteOneSuccess,  kDeleteOneError},
    {kAddData,      Asks::Reconcile,  Carries::Nothing,       false,    kDataSync,  kDataSyncSuccess,   {}},
    {kVerifyUser,   Asks::Verify,     Carries::VerifyObject,  false,    {},         {},                 {}},
};

// Enable, disable and enrollment go to the session task, in arrival order;
// everything else is a request to the dispatcher with a reply route.
constexpr bool for_session(Asks asks) { return asks == Asks::Enable || asks == Asks::Disable || asks == Asks::Enroll; }

// The row of a legacy topic; topics compare byte for byte.
const LegacyTopic* find_legacy(std::string_view topic);

// Whether a retained publication on this topic is acted on: the row's word for
// a legacy topic, never for a v2 request or any other topic.
bool honours_retained(std::string_view topic);

// Every topic filter the service subscribes, in order, each at QoS 1: the v2
// requests first, then the legacy topics in the order of the table.
inline constexpr auto kSubscriptions = [] {
  std::array<std::string_view, 1 + std::size(kLegacy)> filters{kV2RequestFilter};
  for (std::size_t i = 0; i < std::size(kLegacy); ++i) filters[i + 1] = kLegacy[i].topic;
  return filters;
}();

}  // namespace whorlnode::mqtt::topics
