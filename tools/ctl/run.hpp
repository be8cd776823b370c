#pragma once
// Carrying out one whorlnode-ctl invocation against the broker.

#include <cstdio>

#include "ctl/cli.hpp"

namespace whorlnode::ctl {

// Exit statuses.
inline constexpr int kSuccess = 0;
inline constexpr int kErrorReply = 1;
inline constexpr int kUsageOrNoAnswer = 2;

// Sends the command's request with a request id of its own and waits for the
// matching reply, printing progress as it comes; or, for `events`, follows
// the events until SIGINT or SIGTERM. `in` answers the delete --all question.
int run(const Invocation& invocation, std::FILE* out, std::FILE* err, std::FILE* in);

}  // namespace whorlnode::ctl
