// whorlnode-ctl's broker access options: what they set, and the combinations
// refused before anything is sent.

#include <gtest/gtest.h>

#include "ctl/cli.hpp"

namespace whorlnode::ctl {
namespace {

// Turns argument lists into one line of text holding the broker access options, or the usage
// error, and compares that line with the expected one. access_of does the conversion through
// parse_command_line, so the cases cover parsing and the checks between options together; no
// broker is contacted. The help text is checked separately for each option name.
struct AccessCase {
  std::vector<std::string> args;
  std::string expected;  // "user=... file=... tls=... ca=... cert=... key=..." or "usage: ..."
};

std::string access_of(std::vector<std::string> args) {
  // A command is needed for a valid parse. It goes last, so an option at the end of a case must
  // bring its own value or it would take "ping" as one.
  args.push_back("ping");
  auto parsed = parse_command_line(args);
  if (!parsed) return "usage: " + parsed.error().text;
  const auto& o = std::get<Invocation>(*parsed).options;
  // A dash marks an option that was not given, which keeps it apart from one set to an empty
  // string.
  auto shown = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  return "user=" + shown(o.username) + " file=" + shown(o.password_file) + " tls=" + (o.tls ? "yes" : "no") +
         " ca=" + shown(o.cafile) + " cert=" + shown(o.cert) + " key=" + shown(o.key);
}

TEST(CtlBrokerAccess, OptionsAndRefusedCombinations) {
  const std::vector<AccessCase> cases = {
      {{}, "user=- file=- tls=no ca=- cert=- key=-"},
      {{"--username", "controller", "--password-file", "/etc/pw"}, "user=controller file=/etc/pw tls=no ca=- cert=- key=-"},
      {{"--username=op"}, "user=op file=- tls=no ca=- cert=- key=-"},
      {{"--tls"}, "user=- file=- tls=yes ca=- cert=- key=-"},
      {{"--tls", "--cafile", "ca.crt", "--cert", "c.crt", "--key", "c.key"},
       "user=- file=- tls=yes ca=ca.crt cert=c.crt key=c.key"},
      {{"--password-file", "/etc/pw"}, "usage: --password-file needs --username"},
      {{"--cafile", "ca.crt"}, "usage: --cafile needs --tls"},
      {{"--cert", "c.crt", "--key", "c.key"}, "usage: --cert needs --tls"},
      {{"--tls", "--cert", "c.crt"}, "usage: --cert and --key go together"},
      {{"--tls", "--key", "c.key"}, "usage: --cert and --key go together"},
      {{"--username", ""}, "usage: --username must not be empty"},
      {{"--username", "a", "--username", "b"}, "usage: --username given twice"},
  };
  // The dependencies run one way: --username may stand without a password file, but
  // --password-file may not stand without a user name. --cert and --key need both --tls and each
  // other.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(access_of(c.args), c.expected) << joined;
  }
}

TEST(CtlBrokerAccess, HelpNamesEveryAccessOption) {
  const std::string help = usage_text();
  for (const char* option : {"--username", "--password-file", "--tls", "--cafile", "--cert", "--key"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace whorlnode::ctl
