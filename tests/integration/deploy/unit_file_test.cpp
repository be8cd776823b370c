// The systemd units in deploy/, the service's and the console's: systemd
// reads every line of each, and each stays as closed as its program allows.
// Both checks need systemd-analyze and are skipped where it is not installed.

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

// Each unit in deploy/ and the program it starts.
struct UnitCase {
  const char* unit;
  const char* program;
};
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.unit; }
const UnitCase kUnits[] = {
    {"corva-whorlnode.service", "corva-whorlnode"},
    {"whorlnode-console.service", "whorlnode-console"},
};

// The unit as shipped, but starting the built binary (with the unit's own
// arguments): verify insists that ExecStart names an executable.
class SystemdUnit : public ::testing::TestWithParam<UnitCase> {
 protected:
  void SetUp() override {
    tool_ = systemd_analyze();
    if (!tool_) GTEST_SKIP() << "systemd-analyze is not installed";
    dir_ = std::filesystem::temp_directory_path() / ("whorlnode-unit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ifstream in(source_dir() + "/deploy/" + GetParam().unit);
    ASSERT_TRUE(in) << GetParam().unit;
    std::ofstream out(unit());
    const std::string shipped = std::string("ExecStart=/usr/local/bin/") + GetParam().program;
    bool replaced = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(shipped) && (line.size() == shipped.size() || line[shipped.size()] == ' ')) {
        line = "ExecStart=" + binary_dir() + "/" + GetParam().program + line.substr(shipped.size());
        replaced = true;
      }
      out << line << '\n';
    }
    ASSERT_TRUE(replaced) << "no " << shipped << " line";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string unit() const { return (dir_ / GetParam().unit).string(); }

  std::optional<std::string> tool_;
  std::filesystem::path dir_;
};

TEST_P(SystemdUnit, VerifiesWithoutAWarning) {
  // verify reports unknown keys and bad values on its output but still exits 0.
  auto verified = run({*tool_, "verify", unit()});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "");
}

TEST_P(SystemdUnit, ExposureIsAtMostTwoAndAHalf) {
  auto analysed = run({*tool_, "security", "--offline=yes", "--no-pager", unit()});
  std::smatch m;
  const std::regex overall(R"(Overall exposure level for [^:]+: ([0-9]+\.[0-9]+))");
  ASSERT_TRUE(std::regex_search(analysed.output, m, overall)) << analysed.output;
  EXPECT_LE(std::stod(m[1].str()), 2.5) << analysed.output;
}

INSTANTIATE_TEST_SUITE_P(Deploy, SystemdUnit, ::testing::ValuesIn(kUnits), [](const auto& info) {
  std::string name = info.param.program;
  std::erase(name, '-');
  return name;
});

// Each process holds passwords: its unit allows no core file. Read as
// systemd reads it: the last LimitCORE= of the [Service] section wins.
TEST(SystemdUnitFile, AllowsNoCoreFile) {
  for (const auto& c : kUnits) {
    std::ifstream in(source_dir() + "/deploy/" + c.unit);
    ASSERT_TRUE(in) << c.unit;
    std::string section;
    std::optional<std::string> limit;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("[")) section = line;
      else if (section == "[Service]" && line.starts_with("LimitCORE=")) limit = line.substr(std::string("LimitCORE=").size());
    }
    EXPECT_EQ(limit, std::optional<std::string>("0")) << c.unit;
  }
}

}  // namespace
}  // namespace whorlnode::testing
