/*
 * Carries out one parsed command over MQTT: run() follows the event stream until a signal, lists
 * the doors, or sends one request and waits for its reply. Each path opens its own link through
 * open_link under a fresh id and subscribes before it publishes anything. It then loops over
 * next(), which gives a message, a time-out or a lost link. The id ends both the request and the
 * reply topic, which is how the two are matched. Results go to `out`, complaints and the
 * confirmation question to `err`; a helper that hands back a failing exit status has already
 * printed the reason.
 */
#include "ctl/run.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "ctl/doors.hpp"
#include "ctl/link.hpp"
#include "ctl/render.hpp"
#include "mqtt/topics.hpp"
#include "support/json.hpp"

namespace whorlnode::ctl {
namespace {

using namespace std::chrono_literals;
using Clock = Link::Clock;
namespace topics = mqtt::topics;

// Set by the signal handler and polled by the loop in follow_events. A handler may portably write
// little more than a volatile sig_atomic_t, so the printing and disconnecting are left to the
// loop.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_stop_signal(int) { g_stop = 1; }

// Text and line end go out in one call and are flushed at once, so a program reading through a
// pipe sees each line as it happens.
void say(std::FILE* to, const std::string& line) {
  std::fputs((line + "\n").c_str(), to);
  std::fflush(to);
}

int fail(std::FILE* err, int status, const std::string& text) {
  say(err, "whorlnode-ctl: " + text);
  return status;
}

// Ours alone among every client of the broker: the reply topic carries it.
std::string fresh_id() {
  // Of the 64 bits drawn the mask keeps 48: the low 16 of the first draw and the 32 of the second,
  // printed as 12 zero-padded hex digits. The result has no "/", "+" or "#", so it stays a single
  // topic level.
  std::random_device random;
  std::uint64_t bits = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  return fmt::format("ctl-{:012x}", bits & 0xffffffffffffULL);
}

// Anything but a clear yes is a no. The question goes to `err`, which keeps `out` for results.
bool confirmed(std::FILE* err, std::FILE* in) {
  std::fputs("delete every enrollment, from the reader and from CouchDB? [y/N] ", err);
  std::fflush(err);
  char buffer[64] = {};
  // End of input, as with an empty pipe, counts as no; the line end closes the prompt's line.
  if (!std::fgets(buffer, sizeof buffer, in)) {
    std::fputs("\n", err);
    return false;
  }
  // Only trailing blanks go: "yes \r\n" becomes "yes", while " y" keeps its leading space and is a
  // no.
  std::string answer(buffer);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

// The password in a file: its bytes with one trailing line end dropped.
std::expected<std::string, std::string> read_password_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("--password-file: cannot read {}: {}", path, std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Just one line end is dropped: "pw\n\n" gives "pw\n", and a file holding a lone "\n" ends up
  // empty and is refused below. Spaces stay part of the password.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.empty()) return std::unexpected(fmt::format("--password-file: {} holds no password", path));
  return text;
}

// Gives an open link, or the exit status after the error has been printed, so callers return
// link.error() without saying more. A password file is read before connecting; if that fails, the
// broker is never contacted.
std::expected<std::unique_ptr<Link>, int> open_link(const Options& o, const std::string& id,
                                                    std::chrono::milliseconds timeout, std::FILE* err) {
  mqtt::MqttSecurity security{o.username, std::nullopt, o.tls, o.cafile, o.cert, o.key};
  if (o.password_file) {
    auto password = read_password_file(*o.password_file);
    if (!password) return std::unexpected(fail(err, kUsageOrNoAnswer, password.error()));
    security.password = std::move(*password);
  }
  auto link = Link::connect(o.host, o.port, "whorlnode-" + id, timeout, security);
  if (!link) {
    return std::unexpected(
        fail(err, kUsageOrNoAnswer, fmt::format("cannot reach the MQTT broker at {}:{}: {}", o.host, o.port, link.error())));
  }
  return std::move(*link);
}

int follow_events(const Invocation& inv, std::FILE* out, std::FILE* err) {
  // Cleared before the handlers are installed, so a signal that comes while the link is opening is
  // kept and the loop below is not entered.
  g_stop = 0;
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  const auto timeout = inv.options.timeout.value_or(default_timeout(inv.command));
  auto link = open_link(inv.options, fresh_id(), timeout, err);
  if (!link) return link.error();
  const std::string events = routed(topic_prefix(inv.options), topics::kV2EventPrefix);
  if (auto sub = (*link)->subscribe(events + "#", Clock::now() + timeout); !sub)
    return fail(err, kUsageOrNoAnswer, sub.error());
  while (!g_stop) {
    // The short wait bounds how long a stop signal can go unnoticed. Running out of it is no error
    // here: a quiet broker just means another turn of the loop.
    auto next = (*link)->next(Clock::now() + 200ms);
    if (auto* lost = std::get_if<Lost>(&next)) return fail(err, kUsageOrNoAnswer, lost->cause);
    auto* message = std::get_if<Message>(&next);
    if (!message || !message->topic.starts_with(events)) continue;
    const std::string name = message->topic.substr(events.size());
    // The time shown is when the event arrived here, not one taken from its payload.
    say(out, render_event(utc_text_ms(std::chrono::system_clock::now()), name, message->payload, inv.options.json));
  }
  (*link)->disconnect();
  return kSuccess;
}

// The reply that ends the wait: printed, and turned into the exit status.
int answer(const Invocation& inv, const std::string& payload, std::FILE* out, std::FILE* err) {
  auto reply = support::parse_json_strict(payload);
  if (!reply || !reply->is_object() || !reply->contains("ok"))
    return fail(err, kErrorReply, "the service's reply is not a reply envelope: " + payload);
  // Only the JSON literal true is success; 1 or "true" takes the error path. A missing "error"
  // object still gives a line, with "error" as the code and an empty message.
  if ((*reply)["ok"] == true) {
    if (inv.options.json) {
      // Printed as received, not dumped again, so the service's key order and spacing survive.
      say(out, payload);
    } else {
      for (const auto& line : render_result(reply->value("result", nlohmann::json::object()))) say(out, line);
    }
    return kSuccess;
  }
  const auto error = reply->value("error", nlohmann::json::object());
  return fail(err, kErrorReply,
              fmt::format("{}: {}", error.value("code", std::string("error")), error.value("message", std::string())));
}

int ask(const Invocation& inv, std::FILE* out, std::FILE* err) {
  const auto timeout = inv.options.timeout.value_or(default_timeout(inv.command));
  const std::string id = fresh_id();
  auto link = open_link(inv.options, id, timeout, err);
  if (!link) return link.error();

  // Starts after the connection, which had the same time-out to itself, so a slow connect does not
  // shorten the wait for the reply.
  auto deadline = Clock::now() + timeout;
  const std::string prefix = topic_prefix(inv.options);
  const std::string events = routed(prefix, topics::kV2EventPrefix);
  const std::string reply_topic = routed(prefix, std::string(topics::kV2ReplyPrefix) + id);
  if (auto sub = (*link)->subscribe(reply_topic, deadline); !sub) return fail(err, kUsageOrNoAnswer, sub.error());
  // These commands also listen to events, and progress among them extends the wait. The others see
  // only their reply topic, so their deadline stays fixed.
  const bool guided = std::holds_alternative<command::EnrollUser>(inv.command) ||
                      std::holds_alternative<command::EnrollBadge>(inv.command) ||
                      std::holds_alternative<command::Identify>(inv.command) ||
                      std::holds_alternative<command::Verify>(inv.command) ||
                      std::holds_alternative<command::Sync>(inv.command) ||
                      std::holds_alternative<command::Reconcile>(inv.command);
  if (guided) {
    if (auto sub = (*link)->subscribe(events + "#", deadline); !sub) return fail(err, kUsageOrNoAnswer, sub.error());
  }
  const bool touch = std::holds_alternative<command::Identify>(inv.command) ||
                     std::holds_alternative<command::Verify>(inv.command);
  // Said before the request is sent, without waiting for an event to prompt it.
  if (touch && !inv.options.json) say(out, "place finger");

  const std::string request_topic = routed(prefix, std::string(topics::kV2RequestPrefix) + id);
  if (auto sent = (*link)->publish(request_topic, request_of(inv.command).dump(), deadline); !sent)
    return fail(err, kUsageOrNoAnswer, sent.error());

  for (;;) {
    auto next = (*link)->next(deadline);
    if (std::holds_alternative<TimedOut>(next))
      return fail(err, kUsageOrNoAnswer, fmt::format("no answer from corva-whorlnode within {}", seconds_text(timeout)));
    if (auto* lost = std::get_if<Lost>(&next)) return fail(err, kUsageOrNoAnswer, lost->cause);
    auto& message = std::get<Message>(next);
    if (message.topic == reply_topic) {
      int status = answer(inv, message.payload, out, err);
      (*link)->disconnect();
      return status;
    }
    if (!message.topic.starts_with(events)) continue;
    const std::string name = message.topic.substr(events.size());
    // Other events are dropped before the deadline is touched, so unrelated traffic cannot keep
    // the wait alive.
    if (!is_progress(inv.command, name)) continue;
    // Progress: the service is working on it, so the wait starts again.
    deadline = Clock::now() + timeout;
    // JSON mode prints no progress but still needs the events: with a time-out of 10 s, one
    // arriving at 8 s has just moved the deadline to 18 s.
    if (inv.options.json) continue;
    // A payload that does not parse is passed on as null, so the event's name can still be
    // rendered.
    auto payload = support::parse_json_strict(message.payload);
    for (const auto& line : render_progress(name, payload ? *payload : nlohmann::json())) say(out, line);
  }
}

// The site's doors: first every retained bridge state (they come right
// after the subscription; a short quiet spell ends the gathering), then one
// status request to each door that is up, all at once, answered or not
// within the time-out.
int list_doors(const Invocation& inv, std::FILE* out, std::FILE* err) {
  const auto timeout = inv.options.timeout.value_or(default_timeout(inv.command));
  const std::string layout = inv.options.prefix.value_or(std::string(kDefaultLayout));
  const std::string id = fresh_id();
  const auto started = Clock::now();
  auto link = open_link(inv.options, id, timeout, err);
  if (!link) return link.error();

  auto deadline = Clock::now() + timeout;
  // Appended to the "+" prefix for the subscription and given to door_of_topic for matching later;
  // both must use the same text or replies go unrecognised.
  const std::string reply_suffix = std::string(topics::kV2ReplyPrefix).substr(1) + id;
  // Subscribed before any request goes out, so no reply can come first.
  if (auto sub = (*link)->subscribe(door_prefix(layout, "+") + reply_suffix, deadline); !sub)
    return fail(err, kUsageOrNoAnswer, sub.error());
  if (auto sub = (*link)->subscribe(bridge_state_filter(layout), deadline); !sub)
    return fail(err, kUsageOrNoAnswer, sub.error());

  std::map<std::string, DoorListing> doors;
  // A quarter of short time-outs, at most 250 ms: 600 ms gives 150 ms, 2 s gives 250 ms.
  const auto quiet = std::min<std::chrono::milliseconds>(250ms, timeout / 4);
  // Each bridge state restarts the quiet spell, though never past the deadline. With 250 ms,
  // states at 10 ms and 200 ms end the gathering at 450 ms.
  for (auto until = Clock::now() + quiet; Clock::now() < std::min(until, deadline);) {
    auto next = (*link)->next(std::min(until, deadline));
    if (auto* lost = std::get_if<Lost>(&next)) return fail(err, kUsageOrNoAnswer, lost->cause);
    auto* message = std::get_if<Message>(&next);
    if (!message) break;
    auto name = door_of_topic(layout, message->topic, "bridge/state");
    if (!name) continue;
    doors[*name] = DoorListing{*name, message->payload, std::nullopt};
    until = Clock::now() + quiet;
  }

  // Counts the requests sent, which is how many replies to wait for. Doors that are down are not
  // asked, as waiting on them could use up the whole time-out.
  std::size_t asked = 0;
  for (auto& [name, door] : doors) {
    if (!door.up()) continue;
    // All doors get the same id; the door's name in the reply topic tells their answers apart.
    const std::string topic = routed(door_prefix(layout, name), std::string(topics::kV2RequestPrefix) + id);
    if (auto sent = (*link)->publish(topic, request_of(inv.command).dump(), deadline); !sent)
      return fail(err, kUsageOrNoAnswer, sent.error());
    ++asked;
  }
  for (std::size_t answered = 0; answered < asked;) {
    auto next = (*link)->next(deadline);
    // Not a failure: doors that stayed silent are listed without a reply. The deadline was set
    // before the gathering, so that time counts against it too.
    if (std::holds_alternative<TimedOut>(next)) break;
    if (auto* lost = std::get_if<Lost>(&next)) return fail(err, kUsageOrNoAnswer, lost->cause);
    auto& message = std::get<Message>(next);
    if (auto name = door_of_topic(layout, message.topic, "bridge/state")) {
      // A door that went up or down while the list was made: its newest state.
      if (doors.contains(*name)) doors[*name].bridge_state = message.payload;
      continue;
    }
    auto name = door_of_topic(layout, message.topic, reply_suffix);
    // A repeated reply is ignored, so `answered` counts doors and not messages, and a duplicate
    // cannot end the wait early.
    if (!name || !doors.contains(*name) || doors[*name].reply) continue;
    auto reply = support::parse_json_strict(message.payload);
    // An unreadable reply is stored as an error envelope with the raw text as its message, so the
    // listing code meets one shape only.
    doors[*name].reply = reply && reply->is_object() ? *reply : nlohmann::json{{"ok", false},
                                                                                {"error", {{"code", "unreadable"},
                                                                                           {"message", message.payload}}}};
    ++answered;
  }
  (*link)->disconnect();

  std::vector<DoorListing> listed;
  for (auto& [name, door] : doors) listed.push_back(std::move(door));
  // The map is in plain string order, with "door-10" before "door-2"; door_name_before decides the
  // order shown.
  std::sort(listed.begin(), listed.end(),
            [](const DoorListing& a, const DoorListing& b) { return door_name_before(a.name, b.name); });
  // An empty list is still a success: JSON mode prints it on `out`, the text mode explains it on
  // `err`.
  if (inv.options.json) {
    say(out, doors_json(listed).dump());
  } else if (listed.empty()) {
    say(err, fmt::format("whorlnode-ctl: no door has a bridge state under {} (after {} ms)",
                         bridge_state_filter(layout),
                         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
  } else {
    for (const auto& line : render_doors(listed, timeout)) say(out, line);
  }
  return kSuccess;
}

}  // namespace

// The question for delete --all comes before any connection is made, and --yes skips it. A refusal
// returns kErrorReply with nothing sent.
int run(const Invocation& inv, std::FILE* out, std::FILE* err, std::FILE* in) {
  if (std::holds_alternative<command::Events>(inv.command)) return follow_events(inv, out, err);
  if (std::holds_alternative<command::Doors>(inv.command)) return list_doors(inv, out, err);
  if (std::holds_alternative<command::DeleteAll>(inv.command) && !inv.options.yes && !confirmed(err, in))
    return fail(err, kErrorReply, "not confirmed; nothing deleted");
  return ask(inv, out, err);
}

}  // namespace whorlnode::ctl
