// zelko(1): it renders without a warning on UTF-8 and ASCII terminals, man
// finds it where it is installed, and it documents exactly the commands and
// migrate options that the usage text lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "packaging/installed_tree.h"
#include "testing/temp_dir.h"

namespace zelko::packaging {
namespace {

std::string manPage() { return readFile(ZELKO_MAN_PAGE); }

TEST(ManPageTest, RendersWithoutWarnings) {
  // groff with every warning on, for both kinds of terminal (the glyphs of
  // zelko's output need stand-ins on ASCII ones), and man itself as a reader
  // in either locale would run it.
  struct Case {
    std::vector<std::string> argv;
    std::string lang;
  };
  const Case kCases[] = {
      {{"groff", "-man", "-ww", "-z", "-Tutf8", ZELKO_MAN_PAGE}, "C.UTF-8"},
      {{"groff", "-man", "-ww", "-z", "-Tascii", ZELKO_MAN_PAGE}, "C"},
      {{"man", "--warnings", "-l", ZELKO_MAN_PAGE}, "C.UTF-8"},
      {{"man", "--warnings", "-l", ZELKO_MAN_PAGE}, "C"},
  };
  for (const Case& c : kCases) {
    std::string shown = "LANG=" + c.lang;
    for (const std::string& word : c.argv) shown += " " + word;
    SCOPED_TRACE(shown);
    auto r = testing::runProgram(
        c.argv, testing::withEnv({{"LANG", c.lang}, {"MANWIDTH", "80"}, {"MAN_KEEP_STDERR", "1"}}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ManPageTest, ManFindsTheInstalledPage) {
  testing::TempDir root;
  auto install = installTree("/usr", root.path());
  ASSERT_EQ(install.exit_code, 0) << install.err;
  const std::string man_dir = root.file("usr/share/man");
  auto where = testing::runProgram({"man", "-M", man_dir, "-w", "zelko"}, {});
  EXPECT_EQ(where.out, man_dir + "/man1/zelko.1.gz\n") << where.err;
  auto page = testing::runProgram({"man", "-M", man_dir, "-P", "cat", "zelko"},
                                  testing::withEnv({{"LANG", "C.UTF-8"}, {"MANWIDTH", "80"}}));
  EXPECT_EQ(page.exit_code, 0) << page.err;
  EXPECT_NE(page.out.find("zelko - a small, safe, replayable self-hosted agent"),
            std::string::npos);
}

TEST(ManPageTest, DocumentsExactlyTheCommandWordsOfTheUsageText) {
  std::vector<std::string> usage = usageCommandWords();
  std::vector<std::string> man = manCommandWords(manPage());
  ASSERT_FALSE(usage.empty());
  // Same words, same order: a word added to one and not the other, or a
  // typo in either, fails here.
  EXPECT_EQ(man, usage);
}

TEST(ManPageTest, DocumentsExactlyTheMigrateFlagsOfTheUsageText) {
  std::set<std::string> usage = usageMigrateFlags();
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(manMigrateFlags(manPage()), usage);
}

}  // namespace
}  // namespace zelko::packaging
