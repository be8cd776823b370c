// Every setting the service reads is in the two places an installer looks:
// the README's table and the environment file example that is copied to
// /etc. A setting missing from them exists only for who reads the code.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/config.hpp"
#include "support/process.hpp"

namespace whorlnode::testing {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README's table rows: lines that start with "|".
std::string table_rows(const std::string& text) {
  std::istringstream lines(text);
  std::string line, rows;
  while (std::getline(lines, line))
    if (line.starts_with("|")) rows += line + "\n";
  return rows;
}

TEST(SettingsListed, EveryVariableIsInTheReadmeTableAndTheEnvironmentExample) {
  const std::string readme = table_rows(read_text(source_dir() + "/README.md"));
  const std::string example = read_text(source_dir() + "/deploy/whorlnode.env.example");
  for (const auto& variable : app::kEnvVariables) {
    const std::string name(variable.name);
    EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << name << " is not in the README's table";
    EXPECT_NE(example.find(name + "="), std::string::npos) << name << " is not in deploy/whorlnode.env.example";
  }
}

}  // namespace
}  // namespace whorlnode::testing
