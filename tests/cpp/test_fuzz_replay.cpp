// Replays the corpus that the fuzz harnesses kept (tests/fuzz/corpus), so
// that every input they found stays a regression case.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/harnesses.h"

namespace {

// Feeds each corpus file to the harness and returns how many were fed. The harness's own return
// value is dropped, and a folder that cannot be opened counts as 0.
std::size_t replay(const std::string& name, int (*harness)(const std::uint8_t*, std::size_t)) {
  const std::string dir = std::string(TARNVOLE_FUZZ_CORPUS) + "/" + name;
  std::size_t count = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    // readdir also lists "." and "..", which are not inputs.
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    harness(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  closedir(d);
  return count;
}

}  // namespace

// Requiring more than 0 makes an empty or absent folder fail.
TEST(FuzzCorpus, LikelihoodInputs) { EXPECT_GT(replay("likelihood", fuzz::fuzz_likelihood), 0u); }
TEST(FuzzCorpus, ConsensusInputs) { EXPECT_GT(replay("consensus", fuzz::fuzz_consensus), 0u); }
TEST(FuzzCorpus, SelectionInputs) { EXPECT_GT(replay("selection", fuzz::fuzz_selection), 0u); }
TEST(FuzzCorpus, TimeDrawInputs) { EXPECT_GT(replay("times", fuzz::fuzz_times), 0u); }
