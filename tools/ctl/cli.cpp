/*
 * Turns the arguments of a command line into a checked Invocation, and answers what follows from
 * its command: the request to send, the topic it goes to, how long to wait and which events count
 * as progress. parse_command_line first gathers options and words in any order, then checks them
 * against the command, and only then builds the Command variant. The later functions take that
 * variant or the Options and keep no state of their own. topic_prefix relies on the --door and
 * --prefix combinations the parser has let through, so Options filled in another way must keep the
 * same rules.
 */
#include "ctl/cli.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "support/common_types.hpp"
#include "support/overloaded.hpp"

namespace whorlnode::ctl {
namespace {

using support::overloaded;
using nlohmann::json;
using namespace std::chrono_literals;

// Options that take a value, and the commands each one applies to ("" = all).
const std::map<std::string_view, std::set<std::string_view>> kValueOptions = {
    {"--host", {""}},         {"--port", {""}},         {"--timeout", {""}},
    {"--badge", {"enroll"}},  {"--contract", {"enroll"}}, {"--slot", {"delete", "template"}},
    {"--user", {"delete"}},   {"--level", {"identify", "verify"}},
    {"--username", {""}},     {"--password-file", {""}}, {"--cafile", {""}},
    {"--cert", {""}},         {"--key", {""}},
    {"--door", {""}},         {"--prefix", {""}},
};
// The parser refuses a name that is not listed here. After that check the last branch of
// parse_command_line takes whatever no earlier branch claimed as delete, so a name added here
// needs its own branch there too.
const std::set<std::string_view> kCommands = {"ping",   "status", "enroll",    "identify", "verify", "delete",
                                              "sync",   "reconcile", "template", "events", "doors"};

// A name that is one whole topic level and matches no wildcard.
bool one_topic_level(std::string_view text) {
  // '/' would split the name into two levels, and '+' and '#' are MQTT wildcards. MQTT does not
  // allow a NUL in a topic at all.
  return !text.empty() && text.find_first_of("/+#") == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

// Gives back the std::unexpected itself, so one call serves functions whose expected value types
// differ, such as parse_command_line and its one_user.
std::unexpected<UsageError> usage(std::string text) { return std::unexpected(UsageError{std::move(text)}); }

// Reads a decimal number between low and high, both included; anything else gives nullopt. A sign
// or a leading space is refused, since from_chars for an unsigned type takes neither.
template <class T>
std::optional<T> whole_number(std::string_view text, T low, T high) {
  // Read in 64 bits and narrowed only after the range check: as a port, 65616 is seen whole and
  // refused, where a 16-bit cast would have turned it into 80.
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end is compared as well:
  // "80x" would otherwise pass as 80.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (v < low || v > high) return std::nullopt;
  return static_cast<T>(v);
}

// Seconds, fractions allowed: "10", "0.5".
std::optional<std::chrono::milliseconds> seconds(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan". A nan would slip through both comparisons, as each is
  // false for it, hence the isfinite test. The upper bound is one day.
  if (!std::isfinite(v) || v <= 0 || v > 86400) return std::nullopt;
  // Rounded up so that a positive wait never becomes zero: 0.0004 s is 0.4 ms and gives 1 ms,
  // while 0.5 s gives exactly 500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(v * 1000)));
}

// What the first pass over the arguments collects before the command is known, since options may
// stand before or after it.
struct Gathered {
  // The keys are views into the caller's argument strings, which have to outlive the parse; the
  // values are copies.
  std::map<std::string_view, std::string> values;
  bool all = false;
  // Arguments that are not options, in order: the command first, then its own arguments.
  std::vector<std::string> words;
};

}  // namespace

// The text is kept by hand. The timeouts it names (10, 60 and 2 seconds) are set in
// default_timeout, and the command groups it lists for them follow the branches there, so a change
// to one belongs in both.
std::string usage_text() {
  return "usage: whorlnode-ctl [--host H] [--port P] [broker access] [--door NAME] [--timeout S] [--json] COMMAND\n"
         "Speaks to corva-whorlnode over MQTT (the v2 interface) and waits for its answer.\n"
         "commands:\n"
         "  ping                                 is the service there?\n"
         "  status                               what the service is doing, from what it already knows\n"
         "  enroll USER                          enroll a user's finger, guiding each of the three presses\n"
         "  enroll --badge B --contract C        enroll by badge (vord mode)\n"
         "  identify [--level N]                 who touches the sensor?\n"
         "  verify USER [--level N]              is the finger on the sensor this user's?\n"
         "  delete --slot N | --user U | --all   remove enrollments (--all asks first unless --yes)\n"
         "  sync                                 bring the reader in line with the templates database\n"
         "  reconcile                            sync, then audit every reader slot\n"
         "  template --slot N                    the template in a slot, in Base64\n"
         "  events                               follow the service's events until Ctrl-C\n"
         "  doors                                every door of the site (a central broker), up or down,\n"
         "                                       with the status of those up (default --timeout 2)\n"
         "  trail [--user U] [--reader R] [--since T] [--until T] [--limit N]\n"
         "        [--couchdb URL] [--db DB]      the access trail from CouchDB, newest first\n"
         "        [--password-file F] [--cafile F]  (defaults: WHORLNODE_COUCHDB_URL, WHORLNODE_TRAIL_DB,\n"
         "                                       WHORLNODE_COUCHDB_PASSWORD_FILE, WHORLNODE_COUCHDB_CA_FILE);\n"
         "                                       the password of the user named in the URL, and the CA\n"
         "                                       of an https CouchDB\n"
         "connection:\n"
         "  --host H      MQTT broker host (default 127.0.0.1)\n"
         "  --port P      MQTT broker port (default 1883)\n"
         "  --door NAME   through a site's central broker, to this door\n"
         "  --prefix T    the site's layout, {door} standing for the door's name\n"
         "                (default site/{door}/); without --door, the prefix itself\n"
         "broker access (default: anonymous, plain TCP):\n"
         "  --username U        MQTT user name\n"
         "  --password-file F   file holding the password (one trailing newline is dropped)\n"
         "  --tls               TLS; the broker's certificate and host name are always verified\n"
         "  --cafile F          CA that signed the broker's certificate (default: the system's)\n"
         "  --cert F --key F    client certificate and its key, for brokers that require one\n"
         "other options:\n"
         "  --timeout S   seconds to wait for the answer (default 10; 60 for enroll, identify,\n"
         "                verify, sync, reconcile); their progress events restart the wait\n"
         "  --json        print the reply envelope, or each event, as JSON\n"
         "  --yes         do not ask before delete --all\n"
         "exit status: 0 success, 1 error reply (code and message on standard error),\n"
         "             2 usage error, broker unreachable or refusing, or no answer in time\n";
}

// The first problem found ends the parse with a UsageError. Range and combination checks wait
// until all arguments are read, so "--cafile F --tls" and "--tls --cafile F" mean the same.
std::expected<Parsed, UsageError> parse_command_line(std::span<const std::string> args) {
  Options options;
  Gathered g;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Answers at once, whatever follows: "--help --bogus" still shows the help, but "--bogus
    // --help" fails at the first argument. After an option that takes a value, "--help" is that
    // value and does not reach this line.
    if (a == "--help" || a == "-h") return Info::Help;
    if (a == "--version") return Info::Version;
    if (a == "--json") {
      options.json = true;
      continue;
    }
    if (a == "--tls") {
      options.tls = true;
      continue;
    }
    if (a == "--yes" || a == "-y") {
      options.yes = true;
      continue;
    }
    if (a == "--all") {
      g.all = true;
      continue;
    }
    std::string_view name = a;
    std::optional<std::string> value;
    // Splits at the first '=' only, so "--user=a=b" gives the value "a=b". A flag written as
    // "--json=1" is no longer equal to "--json", is not in kValueOptions either, and ends as an
    // unknown option.
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = std::string(a.substr(eq + 1));
    }
    if (kValueOptions.contains(name)) {
      if (!value) {
        if (i + 1 >= args.size()) return usage(fmt::format("{} needs a value", name));
        // The next argument is taken whatever it looks like, so "--user --json" names a user
        // "--json". The increment keeps the loop from reading it a second time.
        value = args[++i];
      }
      // Both spellings share one key, so "--port 1 --port=2" is caught too. The plain flags may be
      // repeated, as setting them again changes nothing.
      if (g.values.contains(name)) return usage(fmt::format("{} given twice", name));
      g.values[name] = std::move(*value);
      continue;
    }
    // A lone "-" counts as a word, and so does an empty argument, which is why one_user checks for
    // an empty id. There is no "--" end marker: it is refused here as an unknown option.
    if (a.size() > 1 && a.starts_with("-")) return usage(fmt::format("unknown option '{}'", a));
    g.words.emplace_back(a);
  }

  if (g.words.empty()) return usage("no command given");
  const std::string name = g.words.front();
  if (!kCommands.contains(name)) return usage(fmt::format("unknown command '{}'", name));
  for (const auto& [option, applies] : kValueOptions) {
    // An option out of place is an error rather than ignored: "delete --level 3" stops here. With
    // several such options, the one named is the first in the map's order, not the first typed.
    if (g.values.contains(option) && !applies.contains("") && !applies.contains(name))
      return usage(fmt::format("{} does not apply to {}", option, name));
  }
  // --all is a flag and so is not in kValueOptions; its one command is checked by hand. --json,
  // --tls and --yes are accepted with every command.
  if (g.all && name != "delete") return usage(fmt::format("--all does not apply to {}", name));

  if (auto it = g.values.find("--host"); it != g.values.end()) {
    if (it->second.empty()) return usage("--host must not be empty");
    options.host = it->second;
  }
  if (auto it = g.values.find("--port"); it != g.values.end()) {
    auto port = whole_number<std::uint16_t>(it->second, 1, 65535);
    if (!port) return usage(fmt::format("--port must be a number 1-65535, not '{}'", it->second));
    options.port = *port;
  }
  if (auto it = g.values.find("--timeout"); it != g.values.end()) {
    // Without the option the timeout stays empty, which keeps "not given" apart from a chosen
    // value; the wait for each command is in default_timeout.
    options.timeout = seconds(it->second);
    if (!options.timeout) return usage(fmt::format("--timeout must be a positive number of seconds, not '{}'", it->second));
  }
  // Broker access: the same combinations the service accepts.
  for (auto [option, field] : {std::pair{"--username", &options.username}, std::pair{"--password-file", &options.password_file},
                               std::pair{"--cafile", &options.cafile}, std::pair{"--cert", &options.cert},
                               std::pair{"--key", &options.key}}) {
    auto it = g.values.find(option);
    if (it == g.values.end()) continue;
    // "--cert=" is given but empty. Letting it through would set the field and count as a
    // certificate in the pairing checks below.
    if (it->second.empty()) return usage(fmt::format("{} must not be empty", option));
    *field = it->second;
  }
  if (options.password_file && !options.username) return usage("--password-file needs --username");
  for (auto [option, given] : {std::pair{"--cafile", options.cafile.has_value()},
                               std::pair{"--cert", options.cert.has_value()}, std::pair{"--key", options.key.has_value()}}) {
    // Without --tls these files would have no effect, and the user could believe the connection
    // was encrypted; the command line is refused instead.
    if (given && !options.tls) return usage(fmt::format("{} needs --tls", option));
  }
  if (options.cert.has_value() != options.key.has_value()) return usage("--cert and --key go together");
  if (auto it = g.values.find("--door"); it != g.values.end()) {
    // The name replaces exactly one level of the prefix, so "hall/front" would shift every level
    // after it.
    if (!one_topic_level(it->second))
      return usage(fmt::format("--door must be a door's name without '/', '+' or '#', not '{}'", it->second));
    options.door = it->second;
  }
  // Unlike a door's name, a prefix may contain '/', as it can span several levels.
  if (auto it = g.values.find("--prefix"); it != g.values.end()) {
    const std::string& text = it->second;
    if (text.empty() || text.find_first_of("+#") != std::string::npos || text.find('\0') != std::string::npos)
      return usage(fmt::format("--prefix must be a topic prefix without '+' or '#', not '{}'", text));
    const auto field = text.find(kDoorField);
    if (field != std::string::npos) {
      // The field needs a '/' or the start of the text before it, and a '/' after it.
      // "site/{door}/" passes; "site/x{door}/" fails on the left, and "site/{door}" on the right,
      // where nothing follows to part the door from the topic that routed appends.
      const bool whole_level = (field == 0 || text[field - 1] == '/') && text.size() > field + kDoorField.size() &&
                               text[field + kDoorField.size()] == '/';
      if (!whole_level || text.find(kDoorField, field + 1) != std::string::npos)
        return usage(fmt::format("--prefix: {} must stand once, as a whole topic level, in '{}'", kDoorField, text));
    }
    options.prefix = text;
  }
  // Settles which of --door and --prefix may stand together. doors needs the field left open,
  // since it covers every door; for the other commands a prefix has the field exactly when a door
  // is given to fill it.
  if (name == "doors") {
    if (options.door) return usage("--door does not apply to doors, which lists every door");
    if (options.prefix && options.prefix->find(kDoorField) == std::string::npos)
      return usage(fmt::format("doors needs a --prefix with {} in it", kDoorField));
  } else if (options.prefix && options.prefix->find(kDoorField) != std::string::npos && !options.door) {
    return usage(fmt::format("--prefix with {} needs --door NAME", kDoorField));
  } else if (options.door && options.prefix && options.prefix->find(kDoorField) == std::string::npos) {
    // Without this check topic_prefix would look for a field that is not there, and its replace
    // would throw std::out_of_range.
    return usage(fmt::format("--door with --prefix needs {} in the prefix", kDoorField));
  }
  // Optional, because 0 is a valid level and has to stay distinct from no level at all.
  std::optional<std::uint8_t> level;
  if (auto it = g.values.find("--level"); it != g.values.end()) {
    level = whole_number<std::uint8_t>(it->second, 0, 255);
    if (!level) return usage(fmt::format("--level must be a number 0-255, not '{}'", it->second));
  }
  std::optional<std::uint16_t> slot;
  if (auto it = g.values.find("--slot"); it != g.values.end()) {
    // Slots count from 0, so the highest one is kSlotCount - 1.
    slot = whole_number<std::uint16_t>(it->second, 0, kSlotCount - 1);
    if (!slot) return usage(fmt::format("--slot must be a slot number 0-{}, not '{}'", kSlotCount - 1, it->second));
  }

  // Taking begin() + 1 relies on the check above that there is at least one word.
  const std::vector<std::string> rest(g.words.begin() + 1, g.words.end());
  auto no_arguments = [&]() -> std::optional<UsageError> {
    if (rest.empty()) return std::nullopt;
    return UsageError{fmt::format("unexpected argument '{}' for {}", rest.front(), name)};
  };
  auto one_user = [&]() -> std::expected<std::string, UsageError> {
    if (rest.empty()) return usage(fmt::format("{} needs a user id", name));
    if (rest.size() > 1) return usage(fmt::format("unexpected argument '{}' for {}", rest[1], name));
    if (rest.front().empty()) return usage("the user id must not be empty");
    return rest.front();
  };
  // Moves the options out, so it may run only once and as the last step; each branch below returns
  // its result directly.
  auto done = [&](Command command) -> std::expected<Parsed, UsageError> {
    return Invocation{std::move(options), std::move(command)};
  };

  if (name == "ping" || name == "status" || name == "sync" || name == "reconcile" || name == "events" ||
      name == "doors") {
    if (auto e = no_arguments()) return std::unexpected(*e);
    if (name == "doors") return done(command::Doors{});
    if (name == "ping") return done(command::Ping{});
    if (name == "status") return done(command::Status{});
    if (name == "sync") return done(command::Sync{});
    if (name == "reconcile") return done(command::Reconcile{});
    return done(command::Events{});
  }
  if (name == "identify") {
    if (auto e = no_arguments()) return std::unexpected(*e);
    // level may be empty here; request_of then leaves the field out of the request.
    return done(command::Identify{level});
  }
  if (name == "verify") {
    auto user = one_user();
    if (!user) return std::unexpected(user.error());
    return done(command::Verify{std::move(*user), level});
  }
  if (name == "template") {
    if (auto e = no_arguments()) return std::unexpected(*e);
    if (!slot) return usage("template needs --slot N");
    return done(command::Template{*slot});
  }
  if (name == "enroll") {
    const bool badge = g.values.contains("--badge");
    const bool contract = g.values.contains("--contract");
    // Either option alone selects the badge form, so that a forgotten partner is reported as such
    // rather than as a missing user id.
    if (badge || contract) {
      if (!badge || !contract) return usage("enroll by badge needs both --badge B and --contract C");
      if (auto e = no_arguments()) return std::unexpected(*e);
      return done(command::EnrollBadge{g.values["--badge"], g.values["--contract"]});
    }
    if (rest.empty()) return usage("enroll needs a user id, or --badge B --contract C");
    auto user = one_user();
    if (!user) return std::unexpected(user.error());
    return done(command::EnrollUser{std::move(*user)});
  }
  // delete
  if (auto e = no_arguments()) return std::unexpected(*e);
  // Counts the targets by presence, so slot 0 counts like any other. "--slot 3 --all" makes 2 and
  // a bare "delete" makes 0; both are refused, and a bare delete never turns into delete_all.
  const int chosen = (slot ? 1 : 0) + (g.values.contains("--user") ? 1 : 0) + (g.all ? 1 : 0);
  if (chosen != 1) return usage("delete takes exactly one of --slot N, --user U, --all");
  if (slot) return done(command::DeleteSlot{*slot});
  if (g.all) return done(command::DeleteAll{});
  // "--user=" passed the count above as one target, so its emptiness is caught here, before a
  // request with no user in it is built.
  if (g.values["--user"].empty()) return usage("the user id must not be empty");
  return done(command::DeleteUser{g.values["--user"]});
}

// The door "front" in "site/{door}/" gives "site/front/". With no door the prefix comes back as it
// was given, or empty if there was none; for doors that means the field is still in it.
std::string topic_prefix(const Options& options) {
  if (!options.door) return options.prefix.value_or("");
  std::string layout(options.prefix.value_or(std::string(kDefaultLayout)));
  return layout.replace(layout.find(kDoorField), kDoorField.size(), *options.door);
}

// An empty prefix leaves the topic untouched, leading '/' included. Otherwise that one '/' is
// dropped and no separator is added, so the prefix must bring its own: "site/front/" and "/a/b"
// make "site/front/a/b".
std::string routed(std::string_view prefix, std::string_view service_topic) {
  if (prefix.empty()) return std::string(service_topic);
  if (service_topic.starts_with('/')) service_topic.remove_prefix(1);
  return std::string(prefix) + std::string(service_topic);
}

// The visit has no catch-all, so a command added to the variant does not compile until its request
// is written here. Events gives a null json, as it has nothing to ask; Doors asks the same as
// Status.
json request_of(const Command& command) {
  // Adds security_level only when a level was given; otherwise the key is absent rather than null.
  auto with_level = [](json request, const std::optional<std::uint8_t>& level) {
    if (level) request["security_level"] = *level;
    return request;
  };
  return std::visit(
      overloaded{
          [](const command::Ping&) { return json{{"command", "ping"}}; },
          [](const command::Status&) { return json{{"command", "status"}}; },
          [](const command::EnrollUser& c) { return json{{"command", "enroll_user"}, {"user_id", c.user_id}}; },
          [](const command::EnrollBadge& c) {
            return json{{"command", "enroll_by_badge"}, {"badge", c.badge}, {"contract", c.contract}};
          },
          [&](const command::Identify& c) { return with_level(json{{"command", "identify_once"}}, c.level); },
          [&](const command::Verify& c) {
            return with_level(json{{"command", "verify_user"}, {"user_id", c.user_id}}, c.level);
          },
          [](const command::DeleteSlot& c) { return json{{"command", "delete_by_position"}, {"position", c.slot}}; },
          [](const command::DeleteUser& c) { return json{{"command", "delete_by_user"}, {"user_id", c.user_id}}; },
          [](const command::DeleteAll&) { return json{{"command", "delete_all"}}; },
          [](const command::Sync&) { return json{{"command", "sync_from_storage"}}; },
          [](const command::Reconcile&) { return json{{"command", "reconcile"}}; },
          [](const command::Template& c) { return json{{"command", "get_template"}, {"position", c.slot}}; },
          [](const command::Events&) { return json(); },
          [](const command::Doors&) { return json{{"command", "status"}}; },
      },
      command);
}

// Whole seconds print without a fraction, others with one decimal: 10000 ms is "10 s" and 1500 ms
// is "1.5 s".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

// Every branch must return the same type for std::visit, so the waits are all in milliseconds;
// "60s" in one of them would not compile. A new command falls to the 10 seconds of the last branch
// unless it gets its own.
std::chrono::milliseconds default_timeout(const Command& command) {
  return std::visit(overloaded{
                        [](const command::EnrollUser&) { return 60000ms; },
                        [](const command::EnrollBadge&) { return 60000ms; },
                        [](const command::Identify&) { return 60000ms; },
                        [](const command::Verify&) { return 60000ms; },
                        [](const command::Sync&) { return 60000ms; },
                        [](const command::Reconcile&) { return 60000ms; },
                        // One dead door must not hold the whole list.
                        [](const command::Doors&) { return 2000ms; },
                        [](const auto&) { return 10000ms; },
                    },
                    command);
}

// Tells whether an event belongs to the work of the command being waited for. Enrolling matches by
// prefix, so any event starting with "enroll_" counts; the others need the exact name. Commands
// without a branch here have no progress events, so their wait is not extended.
bool is_progress(const Command& command, std::string_view event) {
  return std::visit(overloaded{
                        [&](const command::EnrollUser&) { return event.starts_with("enroll_"); },
                        [&](const command::EnrollBadge&) { return event.starts_with("enroll_"); },
                        [&](const command::Identify&) { return event == "finger_touched"; },
                        [&](const command::Verify&) { return event == "finger_touched"; },
                        [&](const command::Sync&) { return event == "sync_progress"; },
                        [&](const command::Reconcile&) { return event == "sync_progress"; },
                        [](const auto&) { return false; },
                    },
                    command);
}

}  // namespace whorlnode::ctl
