/*
 * Builds the topics and payloads of outgoing MQTT messages from dispatcher answers, dispatcher
 * events and the status board. An answer takes one of two paths by its route: a v2 route gives a
 * single envelope on a reply topic ending in the request's id, while a legacy route is looked up
 * in the topic table and gives zero, one or two messages. Events can go out in both forms, the
 * legacy one first. Nothing is sent here and no state is kept between calls; callers get the
 * publications in the order to send them.
 */
#include "mqtt/router.hpp"

#include <nlohmann/json.hpp>

#include "support/encoding.hpp"
#include "support/overloaded.hpp"

namespace whorlnode::mqtt {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using dispatcher::DispatcherError;
using Kind = DispatcherError::Kind;
namespace reply = dispatcher::reply;
namespace event = dispatcher::event;

using support::overloaded;

// Texts that came from elsewhere (a CouchDB body inside an error) may hold
// bytes that are not UTF-8; a reply must still go out, so they are replaced.
template <class Json>
std::string compact(const Json& value) {
  // An indent of -1 puts everything on one line without extra spaces. The library's default
  // handler is strict and would throw on the first invalid byte.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Turns a successful reply into the "result" member of the envelope. ordered_json keeps members in
// insertion order, so "kind" comes first in every result.
ordered_json result_object(const dispatcher::Reply& r) {
  return std::visit(
      overloaded{
          [](const reply::Ok&) { return ordered_json{{"kind", "ok"}}; },
          [](const reply::Pong&) { return ordered_json{{"kind", "pong"}}; },
          [](const reply::EnrollCount& x) { return ordered_json{{"kind", "enroll_count"}, {"count", x.count}}; },
          [](const reply::FreeSlot& x) {
            ordered_json o{{"kind", "free_slot"}};
            // No free position is sent as an explicit null, so the member is there either way.
            o["position"] = x.position ? ordered_json(*x.position) : ordered_json(nullptr);
            return o;
          },
          [](const reply::EnrolledAt& x) { return ordered_json{{"kind", "enrolled_at"}, {"position", x.position}}; },
          [](const reply::Identified& x) {
            return ordered_json{{"kind", "identified"}, {"user_id", x.user_id}, {"position", x.position}};
          },
          [](const reply::Unidentified&) { return ordered_json{{"kind", "unidentified"}}; },
          [](const reply::Verified&) { return ordered_json{{"kind", "verified"}}; },
          [](const reply::SyncComplete& x) {
            // Built as an array from the start, so a sync without failures sends "failed":[] and
            // not null.
            ordered_json failed = ordered_json::array();
            for (auto p : x.failed) failed.push_back(p);
            ordered_json o{{"kind", "sync_complete"}, {"total", x.total}, {"failed", std::move(failed)}};
            // Only a sync that left users behind names them.
            if (!x.unfinished.empty()) o["unfinished"] = x.unfinished;
            return o;
          },
          [](const reply::Template& x) {
            // JSON strings cannot carry arbitrary bytes, so the template travels as base64.
            return ordered_json{
                {"kind", "template"}, {"position", x.position}, {"template_b64", support::base64_encode(x.bytes)}};
          },
      },
      r);
}

// Gives, for example, {"ok":false,"error":{"code":"invalid-request","message":"..."}}. A reader
// can test "ok" first and then look for either "error" or "result".
std::string v2_error_envelope(std::string_view code, const std::string& message) {
  ordered_json error;
  error["code"] = code;
  error["message"] = message;
  ordered_json envelope;
  envelope["ok"] = false;
  envelope["error"] = std::move(error);
  return compact(envelope);
}

std::string v2_reply_topic(const route::V2& r) { return std::string(topics::kV2ReplyPrefix) + r.id; }

const std::string kOkTrue = R"({"ok":true})";

// The legacy enroll error object, members sorted by name.
std::string legacy_enroll_error(const DispatcherError& e) {
  // Plain json, not ordered_json: its object is a sorted map, so "code" comes out before "message"
  // although it is set later.
  json o;
  o["message"] = e.message();
  switch (e.kind) {
    case Kind::NoFreeSlot:
    case Kind::UserAlreadyEnrolled: o["code"] = error_code(e); break;
    case Kind::EnrollTimeout:
      o["code"] = error_code(e);
      o["step"] = e.step;
      o["condition"] = e.what;
      break;
    case Kind::BadFinger:
      o["code"] = error_code(e);
      o["attempts"] = e.attempts;
      break;
    case Kind::EnrollFailed:
      o["code"] = error_code(e);
      o["step"] = e.step;
      break;
    // With slot 7 and no known user this gives the members "code", "existing_user":null, "message"
    // and "position":7, in that order.
    case Kind::DuplicateFingerprint:
      o["code"] = error_code(e);
      o["position"] = e.slot;
      o["existing_user"] = e.existing_user ? json(*e.existing_user) : json(nullptr);
      break;
    // Errors without a case of their own share this generic code here, while the v2 envelope takes
    // its code from error_code for every kind.
    default: o["code"] = "enroll-error"; break;
  }
  return compact(o);
}

// The answers of a legacy request go to the result topics of its row.
std::vector<Publication> legacy_reply(const std::string& topic, const dispatcher::Answer& answer) {
  using topics::Asks;
  std::vector<Publication> out;
  const auto* row = topics::find_legacy(topic);
  // A topic that is not in the table has no result topics, so the list stays empty.
  if (!row) return out;
  auto to = [&out](std::string_view result_topic, std::string payload) {
    out.push_back({std::string(result_topic), std::move(payload)});
  };
  switch (row->asks) {
    case Asks::Ping:
      // A failed ping publishes nothing; the requester sees only the missing answer.
      if (answer && std::holds_alternative<reply::Pong>(*answer)) to(row->success, "");
      break;
    case Asks::Enroll:
      // Both outcomes give two messages, the result first and then the buzzer command on the
      // control topic. A successful answer of another type than EnrolledAt gives none.
      if (!answer) {
        to(row->failure, legacy_enroll_error(answer.error()));
        to(topics::kPcbControl, "buzzer/double");
      } else if (std::holds_alternative<reply::EnrolledAt>(*answer)) {
        to(row->success, kOkTrue);
        to(topics::kPcbControl, "buzzer/triple");
      }
      break;
    case Asks::Reconcile:
      // A failed reconcile has no message on the legacy side.
      if (answer) to(row->success, kOkTrue);
      break;
    case Asks::DeleteAll:
      if (answer) {
        to(row->success, R"({"delete_all":true})");
      } else {
        // The failure payload of both deletes is the bare error text, not a JSON object as for
        // enroll.
        to(row->failure, answer.error().message());
      }
      break;
    case Asks::DeleteOne:
      if (answer) {
        to(row->success, "");
      } else {
        to(row->failure, answer.error().message());
      }
      break;
    // A legacy verification is answered by the events alone; enable and
    // disable are session commands with no answer.
    case Asks::Verify:
    case Asks::Enable:
    case Asks::Disable: break;
  }
  return out;
}

std::string v2_event_topic(std::string_view name) { return std::string(topics::kV2EventPrefix) + std::string(name); }

// The legacy identification payload: the user's document with the position
// set, a made-up object when there is no document, or a non-object as is.
json legacy_identified_user(const event::Identified& e) {
  // Without a document, position 5 and user id "42" give {"position":5,"rut":"42"}.
  if (!e.user) return json{{"position", e.position}, {"rut", e.user_id}};
  if (e.user->is_object()) {
    // Works on a copy because the event is const and is still read afterwards for the v2 message.
    // A "position" already in the document is overwritten by the one from the event.
    json u = *e.user;
    u["position"] = e.position;
    return u;
  }
  return *e.user;
}

}  // namespace


// A legacy request carries no id, so that field of its origin stays empty.
dispatcher::RequestOrigin origin_of(const ReplyRoute& r) {
  if (const auto* v2 = std::get_if<route::V2>(&r)) return {dispatcher::RequestOrigin::Via::V2, v2->id};
  return {dispatcher::RequestOrigin::Via::Legacy, {}};
}

// An answer holds either a reply or an error, and so the envelope has either "result" or "error",
// never both.
std::string reply_envelope(const dispatcher::Answer& answer) {
  if (!answer) return v2_error_envelope(error_code(answer.error()), answer.error().message());
  ordered_json envelope;
  envelope["ok"] = true;
  envelope["result"] = result_object(*answer);
  return compact(envelope);
}

std::vector<Publication> reply_publications(const ReplyRoute& r, const dispatcher::Answer& answer) {
  if (auto* v2 = std::get_if<route::V2>(&r)) return {Publication{v2_reply_topic(*v2), reply_envelope(answer)}};
  // std::get throws if the route holds another alternative, so a new kind of route needs its own
  // branch before this line.
  return legacy_reply(std::get<route::Legacy>(r).topic, answer);
}

// Reads the board once from top to bottom. Values that are not known yet are sent as null, so most
// members are there whatever the state; the exceptions are "did_not_fit", "unfinished" and the
// details of the trail.
std::string status_envelope(const status::StatusBoard& board) {
  // Stays null until a first sync has left its result on the board.
  ordered_json last = nullptr;
  if (board.last_sync) {
    const auto& r = *board.last_sync;
    last = ordered_json{{"at", status::utc_text(r.at)}, {"ok", r.ok}};
    // A finished sync reports its counts and a failed one only its error text, so a reader must
    // look at "ok" before reading "total".
    if (r.ok) {
      last["total"] = r.total;
      last["failed"] = r.failed;
      if (!r.unfinished.empty()) last["unfinished"] = r.unfinished;
    } else {
      last["error"] = r.error;
    }
  }
  ordered_json result;
  result["kind"] = "status";
  result["version"] = board.version;
  result["uptime_s"] = board.uptime().count();
  result["mode"] = board.mode;
  result["reader"] = ordered_json{{"path", board.reader_path}, {"baud", board.reader_baud}};
  result["operation"] = board.operation ? ordered_json(*board.operation) : ordered_json(nullptr);
  result["slots"] = ordered_json{
      {"recorded", board.recorded_slots ? ordered_json(board.recorded_slots()) : ordered_json(nullptr)},
      {"capacity", kSlotCount}};
  result["enrollment_db"] = board.enrollment_db;
  result["sync"] = ordered_json{{"running", board.sync_running},
                                {"done", board.sync_done},
                                {"total", board.sync_total},
                                {"last", std::move(last)}};
  // Left out when zero, so its presence alone says that something did not fit.
  if (board.did_not_fit != 0) result["sync"]["did_not_fit"] = board.did_not_fit;
  result["watcher"] = ordered_json{
      {"last_seq", board.watcher_last_seq ? ordered_json(*board.watcher_last_seq) : ordered_json(nullptr)},
      {"consecutive_failures", board.watcher_failures}};
  result["broker"] = ordered_json{{"host", board.broker_host},
                                  {"port", board.broker_port},
                                  {"client_id", board.broker_client_id},
                                  {"connected", board.broker_connected}};
  result["session"] = status::session_name(board.session);
  // Without a trail callback the object is just {"on":false}.
  ordered_json trail{{"on", static_cast<bool>(board.trail)}};
  if (board.trail) {
    // Called once and kept, so all the members below come from the same reading.
    const auto t = board.trail();
    trail["waiting"] = t.waiting;
    trail["spooled_bytes"] = t.spooled_bytes;
    trail["dropped"] = t.dropped;
    trail["last_write"] = t.last_write ? ordered_json(status::utc_text(*t.last_write)) : ordered_json(nullptr);
    trail["spool_error"] = t.spool_error ? ordered_json(*t.spool_error) : ordered_json(nullptr);
    trail["error"] = t.error ? ordered_json(*t.error) : ordered_json(nullptr);
  }
  result["trail"] = std::move(trail);
  ordered_json envelope;
  envelope["ok"] = true;
  envelope["result"] = std::move(result);
  return compact(envelope);
}

std::vector<Publication> status_publications(const route::V2& r, const status::StatusBoard& board) {
  return {Publication{v2_reply_topic(r), status_envelope(board)}};
}

std::vector<Publication> invalid_request_publications(const ReplyRoute& r, std::string_view reason) {
  auto* v2 = std::get_if<route::V2>(&r);
  // Only a v2 request has a reply topic to carry the reason; for a legacy route the list is empty
  // and nothing is published.
  if (!v2) return {};
  return {Publication{v2_reply_topic(*v2), v2_error_envelope("invalid-request", std::string(reason))}};
}

// Gives the publications of one event in sending order. Retries, sync progress and fatal errors
// have a v2 message only; the others also have a legacy topic or a buzzer command.
std::vector<Publication> event_publications(const dispatcher::DispatcherEvent& ev) {
  std::vector<Publication> out;
  auto v2 = [&out](std::string_view name, const json& payload) {
    out.push_back({v2_event_topic(name), compact(payload)});
  };
  std::visit(overloaded{
                 [&](const event::DeviceConnected&) {
                   out.push_back({std::string(topics::kConnected), ""});
                   v2("device_connected", json::object());
                 },
                 [&](const event::FingerTouched&) {
                   out.push_back({std::string(topics::kTouched), ""});
                   v2("finger_touched", json::object());
                 },
                 [&](const event::Identified& e) {
                   json legacy{{"user", legacy_identified_user(e)}};
                   out.push_back({std::string(topics::kIdentified), compact(legacy)});
                   v2("identified", json{{"position", e.position}, {"user_id", e.user_id}});
                 },
                 [&](const event::Unidentified&) {
                   out.push_back({std::string(topics::kUnidentified), ""});
                   v2("unidentified", json::object());
                 },
                 [&](const event::EnrollWaiting& e) {
                   // The step becomes part of the legacy topic, so step 2 appends "2" to the
                   // prefix. A step outside 1 to 3 drops the v2 message as well.
                   if (e.step < 1 || e.step > 3) return;
                   out.push_back({std::string(topics::kEnrollStepPrefix) + std::to_string(e.step), ""});
                   v2("enroll_waiting", json{{"step", e.step}});
                 },
                 [&](const event::EnrollStepComplete& e) {
                   out.push_back({std::string(topics::kPcbControl), "buzzer/single"});
                   v2("enroll_step_complete", json{{"step", e.step}});
                 },
                 [&](const event::EnrollStepRetrying& e) {
                   v2("enroll_step_retrying", json{{"reason", e.reason}, {"step", e.step}});
                 },
                 [&](const event::SyncProgress& e) {
                   v2("sync_progress", json{{"done", e.done}, {"total", e.total}});
                 },
                 [&](const event::Fatal& e) { v2("fatal", json{{"reason", e.reason}}); },
             },
             ev);
  return out;
}

}  // namespace whorlnode::mqtt
