#pragma once
// How an HTTP status is written in error texts and log lines.

#include <string>
#include <string_view>

namespace whorlnode::couchdb {

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(int status);
// "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

}  // namespace whorlnode::couchdb
