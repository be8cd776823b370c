#pragma once
// Publication builders: the answers to requests (v2 envelope and the legacy
// result topics), the reply to a request that could not be understood, and
// the announcements of dispatcher events.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/messages.hpp"
#include "mqtt/codec.hpp"
#include "status/status_board.hpp"

namespace whorlnode::mqtt {


std::vector<Publication> reply_publications(const ReplyRoute& route, const dispatcher::Answer& answer);
std::vector<Publication> invalid_request_publications(const ReplyRoute& route, std::string_view reason);
std::vector<Publication> event_publications(const dispatcher::DispatcherEvent& event);

// The v2 error code of a dispatcher error ("no-free-slot", "device-error", ...).
// (The table itself is the dispatcher's, shared with the access trail.)
using dispatcher::error_code;

// Who asked, as the dispatcher records it: a v2 request with its id, or a
// legacy topic.
dispatcher::RequestOrigin origin_of(const ReplyRoute& route);

// The compact v2 reply envelope of an answer.
std::string reply_envelope(const dispatcher::Answer& answer);

// The answer to the v2 "status" command: one publication on the reply topic
// with {"ok":true,"result":{"kind":"status",...}} read from the board now.
std::vector<Publication> status_publications(const route::V2& route, const status::StatusBoard& board);
std::string status_envelope(const status::StatusBoard& board);

}  // namespace whorlnode::mqtt
