// whorlnode-ctl's pure parts: the command line and the request it becomes,
// and what it prints for results, progress and events.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctl/cli.hpp"
#include "ctl/render.hpp"

namespace whorlnode::ctl {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The request payload, or "usage: <text>", or "info".
std::string outcome(std::vector<std::string> args) {
  // A parse ends in one of three ways: an error, an Info value for help or version, or an
  // Invocation. The first two must be handled before the Invocation is taken out, because std::get
  // throws on the wrong alternative.
  auto parsed = parse_command_line(args);
  if (!parsed) return "usage: " + parsed.error().text;
  if (std::holds_alternative<Info>(*parsed)) return std::get<Info>(*parsed) == Info::Help ? "help" : "version";
  const auto& inv = std::get<Invocation>(*parsed);
  // Events is answered here and never reaches request_of, so the table has a plain word for it and
  // no payload.
  if (std::holds_alternative<command::Events>(inv.command)) return "events";
  // Members come out in sorted order, so "--contract=c1 --badge=42" and the reverse order give the
  // same text.
  return request_of(inv.command).dump();
}

// Options may stand before or after the command, and a value may follow a space or an equals sign.
// The accepted cases come first, then the refused ones, each with its full usage text.
TEST(CtlCommandLine, EachCommandBecomesItsRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The limits are tried from both sides: slots 0 and 2999 pass while -1 and 3000 fail, level 256
  // fails, and ports 0 and 70000 fail. An omitted --level leaves security_level out of the
  // request, but "--level 0" sends a 0, so zero must not be treated as not given. delete wants
  // exactly one selector, so none and two give the same error. "ping --help" yields help instead
  // of a ping request.
  std::vector<Case> cases = {
      {{"ping"}, R"({"command":"ping"})"},
      {{"status"}, R"({"command":"status"})"},
      {{"enroll", "alice"}, R"({"command":"enroll_user","user_id":"alice"})"},
      {{"enroll", "--badge", "42", "--contract", "c1"}, R"({"badge":"42","command":"enroll_by_badge","contract":"c1"})"},
      {{"enroll", "--contract=c1", "--badge=42"}, R"({"badge":"42","command":"enroll_by_badge","contract":"c1"})"},
      {{"identify"}, R"({"command":"identify_once"})"},
      {{"identify", "--level", "4"}, R"({"command":"identify_once","security_level":4})"},
      {{"verify", "alice"}, R"({"command":"verify_user","user_id":"alice"})"},
      {{"verify", "--level", "0", "alice"}, R"({"command":"verify_user","security_level":0,"user_id":"alice"})"},
      {{"delete", "--slot", "2999"}, R"({"command":"delete_by_position","position":2999})"},
      {{"delete", "--user", "bob"}, R"({"command":"delete_by_user","user_id":"bob"})"},
      {{"delete", "--all"}, R"({"command":"delete_all"})"},
      {{"sync"}, R"({"command":"sync_from_storage"})"},
      {{"reconcile"}, R"({"command":"reconcile"})"},
      {{"template", "--slot", "0"}, R"({"command":"get_template","position":0})"},
      {{"events", "--json"}, "events"},
      {{"--host", "10.0.0.5", "--port", "1884", "--timeout", "2.5", "ping"}, R"({"command":"ping"})"},
      {{"ping", "--help"}, "help"},
      {{"--version"}, "version"},
      // Mistakes, each said in one line.
      {{}, "usage: no command given"},
      {{"pong"}, "usage: unknown command 'pong'"},
      {{"ping", "now"}, "usage: unexpected argument 'now' for ping"},
      {{"--verbose", "ping"}, "usage: unknown option '--verbose'"},
      {{"enroll"}, "usage: enroll needs a user id, or --badge B --contract C"},
      {{"enroll", "--badge", "42"}, "usage: enroll by badge needs both --badge B and --contract C"},
      {{"enroll", "alice", "bob"}, "usage: unexpected argument 'bob' for enroll"},
      {{"verify"}, "usage: verify needs a user id"},
      {{"verify", "alice", "--badge", "4"}, "usage: --badge does not apply to verify"},
      {{"delete"}, "usage: delete takes exactly one of --slot N, --user U, --all"},
      {{"delete", "--slot", "1", "--all"}, "usage: delete takes exactly one of --slot N, --user U, --all"},
      {{"delete", "--slot", "3000"}, "usage: --slot must be a slot number 0-2999, not '3000'"},
      {{"delete", "--slot", "-1"}, "usage: --slot must be a slot number 0-2999, not '-1'"},
      {{"template"}, "usage: template needs --slot N"},
      {{"ping", "--all"}, "usage: --all does not apply to ping"},
      {{"identify", "--level", "256"}, "usage: --level must be a number 0-255, not '256'"},
      {{"--port", "0", "ping"}, "usage: --port must be a number 1-65535, not '0'"},
      {{"--port", "70000", "ping"}, "usage: --port must be a number 1-65535, not '70000'"},
      {{"--timeout", "0", "ping"}, "usage: --timeout must be a positive number of seconds, not '0'"},
      {{"--timeout", "soon", "ping"}, "usage: --timeout must be a positive number of seconds, not 'soon'"},
      {{"ping", "--host"}, "usage: --host needs a value"},
      {{"--host", "a", "--host", "b", "ping"}, "usage: --host given twice"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments label a failure, since many cases share the same command.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(outcome(c.args), c.expected) << joined;
  }
}

TEST(CtlCommandLine, OptionsAndDefaultWaits) {
  std::vector<std::string> args = {"--host", "10.0.0.5", "--port", "1884", "--timeout", "2.5", "--json", "--yes",
                                   "delete", "--all"};
  auto parsed = parse_command_line(args);
  // The parse must have succeeded before its value is read, so a failure stops the test here.
  ASSERT_TRUE(parsed);
  const auto& inv = std::get<Invocation>(*parsed);
  EXPECT_EQ(inv.options.host, "10.0.0.5");
  EXPECT_EQ(inv.options.port, 1884);
  // Fractions of a second survive: "2.5" becomes 2500 ms and is not cut to 2 s.
  EXPECT_EQ(inv.options.timeout, 2500ms);
  EXPECT_TRUE(inv.options.json);
  EXPECT_TRUE(inv.options.yes);
  // Commands that wait for a finger or a whole sync get longer by default.
  EXPECT_EQ(default_timeout(command::Ping{}), 10s);
  // The default depends on the type of the command, not on its arguments: 10 s for a ping, 60 s
  // for an enrolment or a reconcile.
  EXPECT_EQ(default_timeout(command::EnrollUser{"a"}), 60s);
  EXPECT_EQ(default_timeout(command::Reconcile{}), 60s);
  // Whether an event is progress depends on the command being waited for. sync_progress counts for
  // Sync but not for EnrollUser, and finger_touched counts for Verify but not for Ping.
  EXPECT_TRUE(is_progress(command::EnrollUser{"a"}, "enroll_step_retrying"));
  EXPECT_FALSE(is_progress(command::EnrollUser{"a"}, "sync_progress"));
  EXPECT_TRUE(is_progress(command::Sync{}, "sync_progress"));
  EXPECT_TRUE(is_progress(command::Verify{"a", {}}, "finger_touched"));
  EXPECT_FALSE(is_progress(command::Ping{}, "finger_touched"));
}

// Enrolment takes three steps. Completing step 2 prints "accepted (2/3)" and asks for the finger
// to be lifted, while step 3 prints no such request because no further placement follows. A retry
// keeps its step number, adds the reason and also asks for a lift. An event with nothing to tell
// the user, such as device_connected, gives an empty list and not an error.
TEST(CtlRender, ProgressGuidesTheFinger) {
  struct Case {
    std::string event;
    std::string payload;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"enroll_waiting", R"({"step":1})", {"place finger (1/3)"}},
      {"enroll_step_complete", R"({"step":2})", {"accepted (2/3)", "lift finger"}},
      {"enroll_step_complete", R"({"step":3})", {"accepted (3/3)"}},
      {"enroll_step_retrying", R"({"reason":"bad-finger","step":1})", {"retrying (1/3): bad-finger", "lift finger"}},
      {"sync_progress", R"({"done":4,"total":12})", {"sync 4/12"}},
      {"finger_touched", "{}", {"finger touched"}},
      {"device_connected", "{}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(render_progress(c.event, json::parse(c.payload)), c.lines) << c.event;
}

// Each result kind has its own wording, and a status becomes eight labelled lines. The template
// result prints its base64 text alone on the line, without a label.
TEST(CtlRender, ResultsReadAsSentences) {
  struct Case {
    std::string result;
    std::vector<std::string> lines;
  };
  // Uptime drops leading units that are zero: 3725 s is 3600 + 120 + 5 and reads "1h 02m 05s",
  // while 5 s reads "5s". Null values get words of their own: a null slot count shows "?", a null
  // operation "idle", a null last sync "none since start", and a null sequence or write time
  // "(none yet)". A reply without a trail member reads "trail off". Failed slots are counted and
  // then listed, so [5,9] gives "2 failed (slots 5, 9)", and an empty list leaves the brackets
  // out.
  std::vector<Case> cases = {
      {R"({"kind":"pong"})", {"pong"}},
      {R"({"kind":"ok"})", {"done"}},
      {R"({"kind":"enrolled_at","position":4})", {"enrolled at slot 4"}},
      {R"({"kind":"identified","user_id":"alice","position":0})", {"identified alice at slot 0"}},
      {R"({"kind":"unidentified"})", {"unidentified"}},
      {R"({"kind":"verified"})", {"verified"}},
      {R"({"kind":"template","position":1,"template_b64":"+/8A"})", {"+/8A"}},
      {R"({"kind":"sync_complete","total":3,"failed":[]})", {"sync complete: 3 templates, 0 failed"}},
      {R"({"kind":"sync_complete","total":3,"failed":[5,9]})", {"sync complete: 3 templates, 2 failed (slots 5, 9)"}},
      {R"({"kind":"status","version":"1.0.0","uptime_s":3725,"mode":"normal",)"
       R"("reader":{"path":"/dev/ttyUSB0","baud":115200},"operation":"enroll_user",)"
       R"("slots":{"recorded":12,"capacity":3000},)"
       R"("sync":{"running":false,"done":0,"total":0,"last":{"at":"2026-12-01T10:00:00Z","ok":true,"total":4,"failed":[3]}},)"
       R"("watcher":{"last_seq":"41-g1A","consecutive_failures":0},)"
       R"("broker":{"host":"127.0.0.1","port":1883,"client_id":"corva-whorlnode","connected":true},"session":"none"})",
       {"corva-whorlnode 1.0.0, up 1h 02m 05s, normal mode",
        "reader     /dev/ttyUSB0 at 115200 baud, busy with enroll_user",
        "slots      12 of 3000 recorded",
        "sync       idle; last at 2026-12-01T10:00:00Z: 4 templates, 1 failed (slots 3)",
        "watcher    last seq 41-g1A, 0 failed polls in a row",
        "broker     127.0.0.1:1883 as corva-whorlnode, connected",
        "session    none",
        "trail      off"}},
      // The trail's line: what waits and what was lost, and why nothing is
      // written only when something stops it.
      {R"({"kind":"status","version":"1.0.0","uptime_s":5,"mode":"vord","reader":{"path":"/dev/ttyACM0","baud":57600},)"
       R"("operation":null,"slots":{"recorded":null,"capacity":3000},"sync":{"running":false,"last":null},)"
       R"("watcher":{"last_seq":null,"consecutive_failures":2},)"
       R"("broker":{"host":"b","port":8883,"client_id":"c","connected":false},"session":"identifying",)"
       R"("trail":{"on":true,"waiting":0,"spooled_bytes":0,"dropped":0,"last_write":"2026-12-01T10:00:00Z",)"
       R"("spool_error":null,"error":null}})",
       {"corva-whorlnode 1.0.0, up 5s, vord mode", "reader     /dev/ttyACM0 at 57600 baud, idle",
        "slots      ? of 3000 recorded", "sync       idle; none since start",
        "watcher    last seq (none yet), 2 failed polls in a row", "broker     b:8883 as c, not connected",
        "session    identifying",
        "trail      on, 0 waiting, 0 dropped, last write 2026-12-01T10:00:00Z"}},
      {R"({"kind":"status","version":"1.0.0","uptime_s":5,"mode":"vord","reader":{"path":"/dev/ttyACM0","baud":57600},)"
       R"("operation":null,"slots":{"recorded":null,"capacity":3000},"sync":{"running":false,"last":null},)"
       R"("watcher":{"last_seq":null,"consecutive_failures":2},)"
       R"("broker":{"host":"b","port":8883,"client_id":"c","connected":false},"session":"identifying",)"
       R"("trail":{"on":true,"waiting":3,"spooled_bytes":700,"dropped":1,"last_write":null,)"
       R"("spool_error":"cannot open /x: No space left on device","error":"illegal_database_name: Name: 'AccessTrail'"}})",
       {"corva-whorlnode 1.0.0, up 5s, vord mode", "reader     /dev/ttyACM0 at 57600 baud, idle",
        "slots      ? of 3000 recorded", "sync       idle; none since start",
        "watcher    last seq (none yet), 2 failed polls in a row", "broker     b:8883 as c, not connected",
        "session    identifying",
        "trail      on, 3 waiting, 1 dropped, last write (none yet); error: illegal_database_name: Name: 'AccessTrail'; "
        "spool error: cannot open /x: No space left on device"}},
  };
  // The whole list of lines is compared, so an extra, missing or reordered line fails as well as a
  // changed word.
  for (const auto& c : cases) EXPECT_EQ(render_result(json::parse(c.result)), c.lines) << c.result;
}

// The last argument selects the format: false gives a readable line and true gives one JSON
// object. The time is passed in as text, so the expected lines do not depend on the clock.
TEST(CtlRender, EventsOneLineEach) {
  const std::string t = "2026-12-01T10:00:00.250Z";
  EXPECT_EQ(render_event(t, "identified", R"({"position":0,"user_id":"alice"})", false),
            t + " identified position=0 user_id=alice");
  // A value containing a space is put in quotes, so that the key=value pairs can still be told
  // apart; "alice" above needs none.
  EXPECT_EQ(render_event(t, "fatal", R"({"reason":"device unreachable"})", false),
            t + " fatal reason=\"device unreachable\"");
  EXPECT_EQ(render_event(t, "finger_touched", "{}", false), t + " finger_touched");
  // A payload that is not JSON is printed as received, so an odd message still shows up in the
  // output.
  EXPECT_EQ(render_event(t, "odd", "not json", false), t + " odd not json");
  // The members are expected as time, event, payload, which is not sorted order. A default
  // nlohmann object would write event first, so the rendering must keep this order itself.
  EXPECT_EQ(render_event(t, "enroll_waiting", R"({"step":2})", true),
            R"({"time":"2026-12-01T10:00:00.250Z","event":"enroll_waiting","payload":{"step":2}})");
  // In JSON mode the unparsable payload becomes a string, which keeps the line valid JSON.
  EXPECT_EQ(render_event(t, "odd", "not json", true),
            R"({"time":"2026-12-01T10:00:00.250Z","event":"odd","payload":"not json"})");
  // The last three digits of the count, 250, are the milliseconds and must appear as ".250" before
  // the Z.
  EXPECT_EQ(utc_text_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(1796119200250))), t);
}

}  // namespace
}  // namespace whorlnode::ctl
