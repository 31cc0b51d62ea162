// The bash completion, run by a real bash the way readline calls it: the
// words of the line in COMP_WORDS, the cursor's word in COMP_CWORD, the
// candidates back in COMPREPLY.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "packaging/installed_tree.h"
#include "testing/temp_dir.h"

namespace zelko::packaging {
namespace {

// Completes the last word of `words` (the command line up to the cursor,
// "zelko" first) in directory `cwd`; returns the candidates, sorted.
std::vector<std::string> complete(const std::vector<std::string>& words, const std::string& cwd) {
  std::string script = "source \"$1\" || exit 9\nCOMP_WORDS=(";
  for (size_t i = 0; i < words.size(); ++i) script += " \"${" + std::to_string(i + 2) + "}\"";
  script += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
            "\n_zelko\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  std::vector<std::string> argv{"bash", "--norc", "--noprofile", "-c", script, "bash",
                                ZELKO_COMPLETION};
  argv.insert(argv.end(), words.begin(), words.end());
  testing::RunOptions options;
  options.cwd = cwd;
  auto r = testing::runProgram(argv, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> candidates;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) candidates.push_back(line);
  }
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What migrate may be pointed at, and what it must not offer.
    dir_.write("docs dir/x", "");
    dir_.write("data/x", "");
    dir_.write("dfile", "");
    // A directory named like a command word.
    dir_.write("run/x", "");
  }
  testing::TempDir dir_;
};

TEST_F(CompletionTest, CompletesCommandWordsMigrateFlagsAndSources) {
  using Words = std::vector<std::string>;
  struct Case {
    Words line;
    Words want;
  };
  const Case kCases[] = {
      {{"zelko", "ve"}, {"verify", "version"}},
      {{"zelko", "r"}, {"replay", "run"}},
      {{"zelko", "x"}, {}},
      {{"zelko", "migrate", "--"}, {"--dry-run", "--force", "--from"}},
      {{"zelko", "migrate", "--d"}, {"--dry-run"}},
      {{"zelko", "migrate", "--from", ""}, {"auto", "hermes", "openclaw"}},
      {{"zelko", "migrate", "-from", "o"}, {"openclaw"}},
      {{"zelko", "migrate", "old", "--dry-run", "--f"}, {"--force", "--from"}},
      // Directories only, spaces kept inside one candidate.
      {{"zelko", "migrate", "d"}, {"data", "docs dir"}},
      {{"zelko", "migrate", "--force", ""}, {"data", "docs dir", "run"}},
      // The other commands take no completable argument.
      {{"zelko", "version", ""}, {}},
      {{"zelko", "replay", ""}, {}},
  };
  for (const Case& c : kCases) {
    std::string shown;
    for (const auto& w : c.line) shown += w + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(complete(c.line, dir_.path()), c.want);
  }
}

TEST_F(CompletionTest, OffersExactlyTheCommandWordsOfTheUsageText) {
  std::vector<std::string> usage = usageCommandWords();
  std::sort(usage.begin(), usage.end());
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(complete({"zelko", ""}, dir_.path()), usage);
}

TEST_F(CompletionTest, OffersExactlyTheMigrateFlagsOfTheUsageText) {
  std::set<std::string> usage = usageMigrateFlags();
  auto offered = complete({"zelko", "migrate", "-"}, dir_.path());
  EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), usage);
}

TEST(CompletionRegistrationTest, RegistersTheFunctionForZelko) {
  auto r = testing::runProgram(
      {"bash", "--norc", "--noprofile", "-c", "source \"$1\" && complete -p zelko", "bash",
       ZELKO_COMPLETION},
      {});
  EXPECT_EQ(r.out, "complete -F _zelko zelko\n") << r.err;
}

}  // namespace
}  // namespace zelko::packaging
