#pragma once
// Small pieces every kind of test uses: reading fields of captured log
// records, waiting for a condition instead of sleeping, and the shortened
// dispatcher timings that keep finger waits in the milliseconds.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/state.hpp"
#include "support/log.hpp"
#include "support/row_names.hpp"

namespace whorlnode::testing {

// The values of one field over every record with this message, in order;
// "<none>" where a record lacks the field.
std::vector<std::string> field_values(const log::Capture& logs, std::string_view message, std::string_view field);

// Each record as one line without its time: "LEVEL target: message name=value ...",
// for comparing whole runs of log lines.
std::vector<std::string> log_lines(const std::vector<log::Record>& records);

// A program's output (or any text) as its lines, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

// Checks `done` every 2 ms until it holds (true) or `limit` has passed (false).
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Finger waits of 1.5 s, polls every 5 ms, retries after 300 ms.
dispatcher::DispatcherTiming fast_dispatcher_timing();

// Bytes waiting to be read on the serial device at `path`, as its reader
// would see them; -1 when the device cannot be opened to ask.
int input_pending(const std::string& path);

}  // namespace whorlnode::testing
