// The systemd unit in deploy/: systemd reads every line of it, and it stays
// as closed as the service allows. Both checks need systemd-analyze and are
// skipped where it is not installed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process.hpp"

namespace whorlnode::testing {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> systemd_analyze() {
  for (const char* path : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return std::nullopt;
}

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run(std::vector<std::string> argv) {
  ChildProcess::Options options;
  options.argv = std::move(argv);
  ChildProcess process(std::move(options));
  auto status = process.wait(120s);
  return {status.value_or(-1), process.output()};
}

// The unit as shipped, but starting the built binary: verify insists that
// ExecStart names an executable.
class SystemdUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = systemd_analyze();
    if (!tool_) GTEST_SKIP() << "systemd-analyze is not installed";
    dir_ = std::filesystem::temp_directory_path() / ("whorlnode-unit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ifstream in(source_dir() + "/deploy/corva-whorlnode.service");
    std::ofstream out(unit());
    bool replaced = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("ExecStart=")) {
        line = "ExecStart=" + binary_dir() + "/corva-whorlnode";
        replaced = true;
      }
      out << line << '\n';
    }
    ASSERT_TRUE(replaced) << "no ExecStart= line";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string unit() const { return (dir_ / "corva-whorlnode.service").string(); }

  std::optional<std::string> tool_;
  std::filesystem::path dir_;
};

TEST_F(SystemdUnit, VerifiesWithoutAWarning) {
  // verify reports unknown keys and bad values on its output but still exits 0.
  auto verified = run({*tool_, "verify", unit()});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "");
}

TEST_F(SystemdUnit, ExposureIsAtMostTwoAndAHalf) {
  auto analysed = run({*tool_, "security", "--offline=yes", "--no-pager", unit()});
  std::smatch m;
  const std::regex overall(R"(Overall exposure level for [^:]+: ([0-9]+\.[0-9]+))");
  ASSERT_TRUE(std::regex_search(analysed.output, m, overall)) << analysed.output;
  EXPECT_LE(std::stod(m[1].str()), 2.5) << analysed.output;
}

}  // namespace
// The process holds passwords: the unit allows no core file. Read as systemd
// reads it: the last LimitCORE= of the [Service] section wins.
TEST(SystemdUnitFile, AllowsNoCoreFile) {
  std::ifstream in(source_dir() + "/deploy/corva-whorlnode.service");
  ASSERT_TRUE(in);
  std::string section;
  std::optional<std::string> limit;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) section = line;
    else if (section == "[Service]" && line.starts_with("LimitCORE=")) limit = line.substr(std::string("LimitCORE=").size());
  }
  EXPECT_EQ(limit, std::optional<std::string>("0"));
}

}  // namespace whorlnode::testing
