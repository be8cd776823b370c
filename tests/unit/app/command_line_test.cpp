// The service's command line: two informational answers, everything else a
// one-line mistake, and no argument at all means running the service.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "app/command_line.hpp"
#include "app/config.hpp"

using namespace whorlnode::app;

namespace {

// An empty status means the arguments called for no answer and the service should run. Otherwise
// it is the status to exit with, 0 or 1 in these tests.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Takes over the stream: it is closed here and must not be used afterwards. The rewind is needed
// because writing left the position at the end, where a read would find nothing.
std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buffer[4096];
  // Only the n bytes just read are appended, since fread does not terminate the buffer and the
  // last block is usually short.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

Outcome answer(std::vector<const char*> args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome o;
  o.status = answer_command_line(args, out, err);
  o.out = drain(out);
  o.err = drain(err);
  return o;
}

}  // namespace

TEST(CommandLine, NoArgumentRunsTheService) {
  auto o = answer({});
  EXPECT_FALSE(o.status);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(CommandLine, VersionIsTheBuildsOwn) {
  auto o = answer({"--version"});
  EXPECT_EQ(o.status, 0);
  // regex_match must cover the whole text, so a missing newline or a second line fails. The digits
  // are left open so that a new version number passes.
  EXPECT_TRUE(std::regex_match(o.out, std::regex(R"(corva-whorlnode \d+\.\d+\.\d+\n)"))) << o.out;
  EXPECT_EQ(o.err, "");
}

TEST(CommandLine, HelpListsEveryVariableWithItsDefaultOnItsOwnLine) {
  auto o = answer({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  std::istringstream lines(o.out);
  std::set<std::string> listed;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name, shown;
    words >> name >> shown;
    // Usage text and other lines that do not begin with a variable's name are skipped.
    if (!name.starts_with("WHORLNODE_")) continue;
    EXPECT_TRUE(listed.insert(name).second) << name << " listed twice";
    const auto* variable = [&]() -> const EnvVariable* {
      for (const auto& v : kEnvVariables)
        if (v.name == name) return &v;
      return nullptr;
    }();
    // ASSERT leaves the test here, before the pointer is used below.
    ASSERT_NE(variable, nullptr) << name;
    if (variable->optional()) {
      // A variable without a default is shown as "(unset: ...", and reading by words cuts that at
      // the first space.
      EXPECT_EQ(shown, "(unset:") << line;
    } else {
      EXPECT_EQ(shown, variable->fallback) << line;
    }
  }
  // Duplicates and unknown names were caught above, so equal sizes mean that no table entry is
  // left out of the help.
  EXPECT_EQ(listed.size(), kEnvVariables.size());
  // The defaults the service really uses, as the operator reads them.
  EXPECT_NE(o.out.find("WHORLNODE_COUCHDB_DB            whorlnodes "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("WHORLNODE_LOG                   corva_whorlnode=info,whorlnode=info,paho=warn "),
            std::string::npos);
}

TEST(CommandLine, AnythingElseIsAOneLineMistake) {
  struct Case {
    std::vector<const char*> args;
    std::string named;
  };
  // The argument named is the first one that does not fit. After a leading --version or --help
  // that is the second argument, while in "run --version" it is already the first.
  std::vector<Case> cases = {
      {{"-h"}, "-h"},
      {{"--verbose"}, "--verbose"},
      {{"version"}, "version"},
      {{"--version", "--help"}, "--help"},
      {{"--help", "extra"}, "extra"},
      {{"run", "--version"}, "run"},
      {{""}, ""},
  };
  for (const auto& c : cases) {
    auto o = answer(c.args);
    EXPECT_EQ(o.status, 1) << c.named;
    EXPECT_EQ(o.out, "") << c.named;
    EXPECT_EQ(o.err, "corva-whorlnode: unexpected argument '" + c.named + "' (it takes --help or --version alone)\n");
  }
}

// Every variable start-up reads is in the table --help prints.
TEST(Config, EveryVariableReadIsInTheTable) {
  std::set<std::string> asked;
  EnvLookup recording = [&asked](std::string_view name) -> std::optional<std::string> {
    asked.insert(std::string(name));
    // With a container id the vord mode also reads the container's own variables, which would
    // otherwise go unasked.
    if (name == "WHORLNODE_CONTAINER_ID") return std::string("box-1");
    return std::nullopt;
  };
  ASSERT_TRUE(read_startup_config(recording));
  ASSERT_TRUE(read_mode_config(recording, "normal"));
  ASSERT_TRUE(read_mode_config(recording, "vord"));
  reconcile_on_startup(recording);
  ASSERT_TRUE(read_trail_config(recording, "corva-whorlnode"));
  std::set<std::string> listed;
  for (const auto& v : kEnvVariables) listed.insert(std::string(v.name));
  for (const auto& name : asked) EXPECT_TRUE(listed.contains(name)) << name << " is read but not listed";
  // The log filter is read by the logging layer, every other listed variable here.
  listed.erase("WHORLNODE_LOG");
  // Equality works both ways: it also fails for a listed variable that nothing reads.
  EXPECT_EQ(asked, listed);
}
