// scripts/demo as a newcomer runs it, and the README's walk-through run
// against it line for line: the walk-through lives in one file that the
// README shows verbatim, so neither can drift from the service.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process.hpp"
#include "support/service_process.hpp"
#include "support/test_helpers.hpp"

using namespace std::chrono_literals;
using namespace whorlnode::testing;

namespace {

const std::string kWalkthrough = "scripts/demo-walkthrough";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README's fenced block that follows the marker naming the file.
std::optional<std::string> readme_block(const std::string& readme, const std::string& file) {
  const std::string marker = "<!-- shows " + file + " -->\n```sh\n";
  auto start = readme.find(marker);
  if (start == std::string::npos) return std::nullopt;
  start += marker.size();
  auto end = readme.find("```\n", start);
  if (end == std::string::npos) return std::nullopt;
  return readme.substr(start, end - start);
}

// The demo stops the way a person stops it: Ctrl-C reaches its whole
// process group, the service ends in order and the script cleans up.
class DemoProcess {
 public:
  DemoProcess() {
    ChildProcess::Options options;
    options.argv = {source_dir() + "/scripts/demo"};
    options.env = {{"WHORLNODE_BUILD_DIR", binary_dir()}};
    // Only the demo's own settings reach the service.
    for (char** e = environ; *e; ++e) {
      std::string name(*e);
      name = name.substr(0, name.find('='));
      const bool ours = name.starts_with("WHORLNODE_") && name != "WHORLNODE_BUILD_DIR" && name != "WHORLNODE_TOOLS_DIR";
      if (ours || name == "NOTIFY_SOCKET" || name.starts_with("WATCHDOG_")) options.unset_env.push_back(name);
    }
    process_ = std::make_unique<ChildProcess>(std::move(options));
  }
  ~DemoProcess() {
    if (process_->running()) {
      interrupt();
      process_->wait(30s);
    }
  }
  void interrupt() { ::kill(-process_->pid(), SIGINT); }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
};

TEST(DemoWalkthrough, TheReadmeShowsTheWalkthroughFileVerbatim) {
  const auto readme = read_file(source_dir() + "/README.md");
  const auto block = readme_block(readme, kWalkthrough);
  ASSERT_TRUE(block) << "README.md has no block marked <!-- shows " << kWalkthrough << " -->";
  // The README leaves out only the interpreter line.
  auto file = read_file(source_dir() + "/" + kWalkthrough);
  ASSERT_TRUE(file.starts_with("#!/usr/bin/env bash\n"));
  file.erase(0, file.find('\n') + 1);
  EXPECT_EQ(*block, file);
}

TEST(DemoWalkthrough, RunsWordForWordAgainstTheDemo) {
  DemoProcess demo;
  auto& process = demo.process();
  // The first run may still install and build what is missing.
  ASSERT_TRUE(process.wait_for_output(kServingLine, 300s)) << process.output();
  const auto banner = process.output();
  for (const char* user : {"alice    Alice    enabled", "bob      Bob      enabled", "carol    Carol    enabled",
                           "dave     Dave     disabled"})
    EXPECT_NE(banner.find(user), std::string::npos) << user << " in\n" << banner;
  std::smatch env_line;
  ASSERT_TRUE(std::regex_search(banner, env_line, std::regex(R"(\n    \. (/tmp/whorlnode-demo\.\w+/env)\n)")))
      << banner;
  const std::string env_file = env_line[1];
  const std::string run_dir = std::filesystem::path(env_file).parent_path().string();

  // What the demo tells a person to type in the second terminal.
  ChildProcess::Options options;
  options.argv = {"bash", "-c", ". \"$1\" && \"$2\"", "walkthrough", env_file, source_dir() + "/" + kWalkthrough};
  ChildProcess walkthrough(std::move(options));
  const auto status = walkthrough.wait(180s);
  ASSERT_TRUE(status) << walkthrough.output();
  EXPECT_EQ(*status, 0) << walkthrough.output();

  // Every reply the file shows under its request, in order, and nothing else.
  std::vector<std::string> expected, replies;
  for (const auto& line : lines_of(read_file(source_dir() + "/" + kWalkthrough)))
    if (line.starts_with("# {")) expected.push_back(line.substr(2));
  for (const auto& line : lines_of(walkthrough.output()))
    if (line.starts_with("{")) replies.push_back(line);
  EXPECT_EQ(expected.size(), 5u);
  EXPECT_EQ(replies, expected) << walkthrough.output() << "\n---- demo ----\n" << process.output();

  // Ctrl-C ends the service in order and the demo removes what it made.
  demo.interrupt();
  const auto demo_status = process.wait(30s);
  ASSERT_TRUE(demo_status) << process.output();
  EXPECT_EQ(*demo_status, 0) << process.output();
  EXPECT_NE(process.output().find("shutdown clean"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(run_dir));
}

}  // namespace
