// The Debian package that cpack builds (the packaging_build_deb test makes it
// first): lintian's verdict, its control data, and its contents against a
// plain `cmake --install`.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "packaging/installed_tree.h"
#include "testing/temp_dir.h"

namespace zelko::packaging {
namespace {

std::string architecture() {
  auto r = testing::runProgram({"dpkg", "--print-architecture"}, {});
  return r.out.substr(0, r.out.find('\n'));
}

std::string debPath() {
  return std::string(ZELKO_DEB_DIR) + "/zelko_" + ZELKO_VERSION + "_" + architecture() + ".deb";
}

std::string field(const std::string& name) {
  auto r = testing::runProgram({"dpkg-deb", "--field", debPath(), name}, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The package unpacked into a temporary directory: the files with dpkg-deb
// -x, the control files with -e.
class DebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(debPath())) << debPath();
    auto files = testing::runProgram({"dpkg-deb", "-x", debPath(), dir_.file("root")}, {});
    ASSERT_EQ(files.exit_code, 0) << files.err;
    auto control = testing::runProgram({"dpkg-deb", "-e", debPath(), dir_.file("control")}, {});
    ASSERT_EQ(control.exit_code, 0) << control.err;
  }
  testing::TempDir dir_;
};

TEST(DebLintianTest, LintianFindsNoErrorOrWarning) {
  // Deliberate exceptions live in the package's lintian overrides, each
  // with its reason; anything else that lintian flags fails here.
  auto r = testing::runProgram({"lintian", "--no-tag-display-limit", debPath()}, {});
  std::vector<std::string> flagged;
  for (const std::string& line : lines(r.out)) {
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) flagged.push_back(line);
  }
  EXPECT_TRUE(flagged.empty()) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(DebTest, FileNameAndControlFieldsFollowDebianConvention) {
  EXPECT_EQ(field("Package"), "zelko");
  EXPECT_EQ(field("Version"), ZELKO_VERSION);
  EXPECT_EQ(field("Architecture"), architecture());
  EXPECT_FALSE(field("Maintainer").empty());
  // The summary line and at least one line of extended description.
  EXPECT_GE(lines(field("Description")).size(), 2u);
}

TEST_F(DebTest, DependenciesAreComputedFromTheBinary) {
  const std::string depends = field("Depends");
  // dpkg-shlibdeps names the package of each shared library with a
  // minimum version; adduser is for the maintainer scripts.
  for (const char* package : {"adduser", "libc6 (>= ", "libssl3 (>= ",
                              "libstdc++6 (>= ", "libutf8proc2 (>= ", "libedit2 (>= "}) {
    EXPECT_NE(depends.find(package), std::string::npos) << package << " in: " << depends;
  }
}

TEST_F(DebTest, CopyrightNamesThePackageOfEveryLibraryTheBinaryLinks) {
  // The licences of what the binary links are listed by package in the
  // copyright file's header: a new library must be added there too.
  const auto copyright = parseDeb822(readFile(dir_.file("root/usr/share/doc/zelko/copyright")));
  ASSERT_FALSE(copyright.empty());
  const std::string comment = "\n" + copyright[0].at("Comment") + "\n";
  std::istringstream depends(field("Depends"));
  for (std::string entry; std::getline(depends, entry, ',');) {
    const size_t start = entry.find_first_not_of(' ');
    const std::string package = entry.substr(start, entry.find_first_of(" (", start) - start);
    if (package == "adduser") continue;  // run by the maintainer scripts, not linked
    // The sanitizer runtimes, linked only by the sanitizer build, whose
    // package is never shipped.
    if (package.rfind("libasan", 0) == 0 || package.rfind("libubsan", 0) == 0) continue;
    EXPECT_NE(comment.find("\n " + package + ": "), std::string::npos) << package;
  }
}

TEST_F(DebTest, MaintainerIsTheSameProjectAddressEverywhere) {
  // The control file, the copyright's contact and the changelog's trailer
  // name one maintainer: the project's role address, not a person's.
  const std::string maintainer = field("Maintainer");
  EXPECT_EQ(maintainer.rfind("zelko maintainers <", 0), 0u) << maintainer;
  const auto copyright = parseDeb822(readFile(dir_.file("root/usr/share/doc/zelko/copyright")));
  ASSERT_FALSE(copyright.empty());
  EXPECT_EQ(copyright[0].at("Upstream-Contact"), maintainer);
  auto changelog =
      testing::runProgram({"dpkg-parsechangelog", "-l", sourceDir() + "/packaging/debian/changelog",
                           "-S", "Maintainer"},
                          {});
  EXPECT_EQ(changelog.out, maintainer + "\n") << changelog.err;
}

TEST_F(DebTest, HoldsExactlyWhatCmakeInstallPutsUnderUsrWithTheSameModes) {
  testing::TempDir installed;
  auto r = installTree("/usr", installed.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto want = listTree(installed.path());
  auto got = listTree(dir_.file("root"));
  EXPECT_EQ(got, want);
}

TEST_F(DebTest, BinaryIsStripped) {
  auto r = testing::runProgram({"readelf", "--section-headers", dir_.file("root/usr/bin/zelko")}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find(".symtab"), std::string::npos);
  EXPECT_EQ(r.out.find(".debug_"), std::string::npos);
}

TEST_F(DebTest, EveryFileUnderEtcIsAConffile) {
  std::vector<std::string> under_etc;
  for (const auto& [relative, mode] : listTree(dir_.file("root"))) {
    if (relative.rfind("etc/", 0) == 0 && S_ISREG(mode)) under_etc.push_back("/" + relative);
  }
  auto conffiles = lines(readFile(dir_.file("control/conffiles")));
  std::sort(conffiles.begin(), conffiles.end());
  EXPECT_EQ(conffiles, under_etc);
}

TEST_F(DebTest, MaintainerScriptsAreExecutableAndTheRestIsNot) {
  for (const auto& [name, mode] : listTree(dir_.file("control"))) {
    SCOPED_TRACE(name);
    const bool script = name == "postinst" || name == "prerm" || name == "postrm";
    EXPECT_EQ(mode & 07777, script ? 0755u : 0644u);
  }
}

TEST_F(DebTest, ChangelogTopEntryIsThisVersion) {
  const std::string gz = dir_.file("root/usr/share/doc/zelko/changelog.gz");
  auto text = testing::runProgram({"gzip", "-dc", gz}, {});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  dir_.write("changelog", text.out, 0644);
  auto version =
      testing::runProgram({"dpkg-parsechangelog", "-l", dir_.file("changelog"), "-S", "Version"}, {});
  EXPECT_EQ(version.out, std::string(ZELKO_VERSION) + "\n") << version.err;
}

}  // namespace
}  // namespace zelko::packaging
