// Every file of every fuzz corpus, run through its target's decoders: what a
// fuzzer once found (and every seed) stays checked by the normal suite.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_target.hpp"
#include "support/process.hpp"

namespace whorlnode::fuzz {
namespace {

namespace fs = std::filesystem;

fs::path corpus_root() { return fs::path(testing::source_dir()) / "fuzz" / "corpus"; }

// The fixture below runs once per name in this list, and ReplaySetup compares the same list with
// the corpus directories.
std::vector<std::string> target_names() {
  std::vector<std::string> names;
  for (const auto& t : targets()) names.emplace_back(t.name);
  return names;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, EveryCorpusFilePassesItsTarget) {
  const auto& name = GetParam();
  // begin() and end() come from separate calls, so targets() has to hand out the same container
  // each time for the iterators to match.
  auto target = std::find_if(targets().begin(), targets().end(), [&](const Target& t) { return t.name == name; });
  ASSERT_NE(target, targets().end());
  const fs::path dir = corpus_root() / name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Directory iteration has no specified order. Sorting makes runs report failures in the same
  // sequence.
  std::sort(files.begin(), files.end());
  // Without this check an empty directory would pass with nothing decoded.
  ASSERT_FALSE(files.empty()) << "empty corpus " << dir;
  for (const auto& file : files) {
    auto bytes = read_bytes(file);
    // Catching per file lets the remaining files run after a failure and puts the file's name in
    // the report.
    try {
      target->run(Input(bytes.data(), bytes.size()));
    } catch (const std::exception& e) {
      ADD_FAILURE() << file.filename().string() << ": " << e.what();
    }
  }
}

// The target name becomes part of the test name, so GoogleTest accepts only letters, digits and
// underscores in it.
INSTANTIATE_TEST_SUITE_P(Corpora, Replay, ::testing::ValuesIn(target_names()),
                         [](const auto& info) { return info.param; });

TEST(ReplaySetup, EveryCorpusHasItsTargetAndEveryTargetItsCorpus) {
  std::set<std::string> dirs;
  for (const auto& entry : fs::directory_iterator(corpus_root()))
    if (entry.is_directory()) dirs.insert(entry.path().filename().string());
  auto names = target_names();
  // Set equality fails in both directions: a directory without a target, or a target without a
  // directory.
  EXPECT_EQ(dirs, std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(names.size(), std::set<std::string>(names.begin(), names.end()).size()) << "a target name is used twice";
}

}  // namespace
}  // namespace whorlnode::fuzz
