// scripts/start and scripts/install-deps, run by bash as a user runs them from
// a clone, on a machine without npm: a copy of the scripts with a built zelko
// beside them, and apt-get, dpkg-query, sudo and cmake replaced by stubs that
// record their calls, so nothing is installed or built. Besides the stubs,
// PATH holds only the few tools the scripts use. What the stubs record is then
// checked for real: the configure step against this source tree, and the
// install command that scripts/start prints against this build tree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packaging/installed_tree.h"
#include "packaging/recording_stubs.h"
#include "testing/temp_dir.h"

namespace zelko::packaging {
namespace {

using Calls = std::vector<std::string>;

// Packages that only the tests, the benchmarks or the packaging checks need.
const std::set<std::string> kTestOnly = {"ccache",
                                         "libgtest-dev",
                                         "libgmock-dev",
                                         "libcpp-httplib-dev",
                                         "libbenchmark-dev",
                                         "lintian",
                                         "man-db",
                                         "groff-base",
                                         "zsh",
                                         "nodejs",
                                         "npm"};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

// The arguments of each recorded call of `program` whose first argument is
// `first` (any first argument when empty).
std::vector<std::vector<std::string>> callsOf(const Calls& calls, const std::string& program,
                                              const std::string& first = "") {
  std::vector<std::vector<std::string>> found;
  for (const std::string& call : calls) {
    auto words = split(call, '|');
    if (words.empty() || words[0] != program) continue;
    words.erase(words.begin());
    if (first.empty() || (!words.empty() && words[0] == first)) found.push_back(words);
  }
  return found;
}

// The packages that `dpkg-query -W -f='${Status}' <package>` was asked about.
std::set<std::string> queried(const Calls& calls) {
  std::set<std::string> packages;
  for (const auto& args : callsOf(calls, "dpkg-query")) packages.insert(args.back());
  return packages;
}

// The packages of the `apt-get install` call, after its options.
std::set<std::string> installed(const Calls& calls) {
  std::set<std::string> packages;
  for (const auto& args : callsOf(calls, "apt-get", "install")) {
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i].rfind("-", 0) != 0) packages.insert(args[i]);
    }
  }
  return packages;
}

class SetupScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clone: the two scripts, and the zelko that `cmake --build` would
    // have left in build/.
    for (const char* script : {"start", "install-deps"}) {
      const std::string copy = clone("scripts/") + script;
      std::filesystem::create_directories(clone("scripts"));
      std::filesystem::copy_file(sourceDir() + "/scripts/" + script, copy);
    }
    std::filesystem::create_directories(clone("build"));
    std::filesystem::copy_file(testing::zelkoBinary(), clone("build/zelko"));
    std::filesystem::create_directories(dir_.file("home"));

    stubs_.add("apt-get");
    stubs_.add("cmake");
    // Installed are the packages named in STUB_INSTALLED.
    stubs_.add(
        "dpkg-query",
        R"(case " $STUB_INSTALLED " in *" $3 "*) printf 'install ok installed'; exit 0 ;; esac
exit 1)");
    stubs_.add("sudo", R"(exec "$@")");
    for (const char* tool : {"bash", "env", "dirname", "grep", "id", "cat"}) stubs_.addReal(tool);
  }

  std::string clone(const std::string& relative = "") const {
    return dir_.file("clone") + (relative.empty() ? "" : "/" + relative);
  }

  // Runs `argv` (a script of the clone first) with the stubs, as the user
  // `uid` (0 or an unprivileged one); standard input is empty, so the chat
  // that scripts/start ends with sees the end of input at once.
  testing::RunResult run(std::vector<std::string> argv, uid_t uid = 0,
                         const std::string& installed_packages = "") {
    stubs_.clearCalls();
    if (uid != 0) {
      // The unprivileged user owns the whole scratch tree, as a user owns
      // the clone and the home directory.
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        if (::lchown(entry.path().c_str(), uid, uid) != 0) ADD_FAILURE() << entry.path();
      }
      EXPECT_EQ(::chown(dir_.path().c_str(), uid, uid), 0);
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                 "--regid=" + std::to_string(uid), "--clear-groups"});
    }
    return testing::runProgram(argv, testing::withEnv({
                                         {"PATH", stubs_.bin()},
                                         {"HOME", dir_.file("home")},
                                         {"STUB_INSTALLED", installed_packages},
                                         // A key, so the chat starts and ends at the end of input.
                                         {"ZELKO_ANTHROPIC_API_KEY", "sk-ant-test"},
                                     }));
  }

  testing::TempDir dir_;
  RecordingStubs stubs_{dir_};
};

TEST_F(SetupScriptTest, StartInstallsWhatTheProgramNeedsAndNothingOnlyTheTestsNeed) {
  ASSERT_FALSE(std::filesystem::exists(stubs_.bin() + "/npm"));
  auto r = run({clone("scripts/start")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Calls calls = stubs_.calls();

  // Every package it looks for is missing here, so every one is installed,
  // after one refresh of the package lists; none is a test's.
  const std::set<std::string> wanted = queried(calls);
  ASSERT_FALSE(wanted.empty());
  EXPECT_EQ(installed(calls), wanted);
  EXPECT_EQ(callsOf(calls, "apt-get", "update").size(), 1u);
  for (const std::string& package : wanted) EXPECT_EQ(kTestOnly.count(package), 0u) << package;
  // As root, without sudo.
  EXPECT_TRUE(callsOf(calls, "sudo").empty());

  // It builds without the tests and benchmarks, whose libraries it did not
  // install; init then wrote the starter configuration and the chat ran.
  const auto configure = callsOf(calls, "cmake", "-S");
  ASSERT_EQ(configure.size(), 1u);
  for (const char* option : {"-DBUILD_TESTING=OFF", "-DZELKO_BENCH=OFF"}) {
    EXPECT_NE(std::find(configure[0].begin(), configure[0].end(), option), configure[0].end())
        << option;
  }
  EXPECT_EQ(callsOf(calls, "cmake", "--build").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("home/.zelko/config.json")));
  EXPECT_NE(r.out.find("wrote starter config:"), std::string::npos) << r.out;

  // A second start finds them all installed and installs nothing.
  std::string all;
  for (const std::string& package : wanted) all += package + " ";
  r = run({clone("scripts/start")}, 0, all);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(callsOf(stubs_.calls(), "apt-get").empty());
}

TEST_F(SetupScriptTest, StartNeverRunsABrokenNpm) {
  stubs_.add("npm", "echo 'npm ERR! broken' >&2; exit 1");
  auto r = run({clone("scripts/start")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(callsOf(stubs_.calls(), "npm").empty());
}

TEST_F(SetupScriptTest, TheStartBuildConfiguresWithoutAnyTestLibrary) {
  ASSERT_EQ(run({clone("scripts/start")}).exit_code, 0);
  const auto configure = callsOf(stubs_.calls(), "cmake", "-S");
  ASSERT_EQ(configure.size(), 1u);
  // The same configure step on this source tree for real, with the test
  // libraries made unfindable: it must not need them.
  testing::TempDir build;
  std::vector<std::string> argv{ZELKO_CMAKE_COMMAND};
  for (size_t i = 0; i < configure[0].size(); ++i) {
    const std::string& arg = configure[0][i];
    if (arg == "-S" || arg == "-B") {
      argv.push_back(arg);
      argv.push_back(arg == "-S" ? sourceDir() : build.path());
      ++i;
    } else {
      argv.push_back(arg);
    }
  }
  argv.push_back("-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON");
  argv.push_back("-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON");
  auto r = testing::runProgram(argv, {});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // cpp-httplib is found through pkg-config, which has no such switch.
  EXPECT_EQ(readFile(build.file("CMakeCache.txt")).find("HTTPLIB_FOUND"), std::string::npos);
}

TEST_F(SetupScriptTest, InstallDepsWithTestsAddsTheTestPackagesAndNpm) {
  auto r = run({clone("scripts/install-deps"), "--test"});
  // npm is still missing after the stubbed install: the emulator is skipped
  // with a notice, not a failure.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("npm not found"), std::string::npos) << r.err;
  const std::set<std::string> packages = installed(stubs_.calls());
  for (const std::string& package : kTestOnly) EXPECT_EQ(packages.count(package), 1u) << package;

  // Without --test the same machine gets none of them.
  r = run({clone("scripts/install-deps")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& package : installed(stubs_.calls())) {
    EXPECT_EQ(kTestOnly.count(package), 0u) << package;
  }
}

TEST_F(SetupScriptTest, InstallDepsRefusesAnUnknownOption) {
  auto r = run({clone("scripts/install-deps"), "--tests"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(stubs_.calls().empty());
}

// The words of the install command that scripts/start prints: the line of
// its standard error that holds "cmake --install".
std::vector<std::string> printedInstallCommand(const std::string& err) {
  for (const std::string& line : split(err, '\n')) {
    if (line.find("cmake --install") == std::string::npos) continue;
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
  }
  return {};
}

TEST_F(SetupScriptTest, StartSaysWhereZelkoIsAndTheCommandThatInstallsIt) {
  auto r = run({clone("scripts/start")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("zelko is built at " + clone("build/zelko")), std::string::npos) << r.err;
  std::vector<std::string> command = printedInstallCommand(r.err);
  ASSERT_FALSE(command.empty()) << r.err;
  ASSERT_EQ(command[0], "cmake") << r.err;

  // Run as printed, with the clone's build directory standing for this
  // build tree and the install staged in a DESTDIR.
  command[0] = ZELKO_CMAKE_COMMAND;
  for (std::string& word : command) {
    if (word == clone("build")) word = buildDir();
  }
  testing::TempDir root;
  testing::RunOptions options;
  options.env["DESTDIR"] = root.path();
  auto install = testing::runProgram(command, options);
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

  // The program with its manual page, completions and documents, where the
  // PATH, man, bash and zsh look under /usr/local; no service files.
  std::set<std::string> files;
  for (const auto& [relative, mode] : listTree(root.path())) {
    if (!S_ISDIR(mode)) files.insert(relative);
  }
  const std::set<std::string> want = {
      "usr/local/bin/zelko",
      "usr/local/share/man/man1/zelko.1.gz",
      "usr/local/share/bash-completion/completions/zelko",
      "usr/local/share/zsh/site-functions/_zelko",
      "usr/local/share/doc/zelko/README.md",
      "usr/local/share/doc/zelko/CONFIG-SCHEMA.md",
      "usr/local/share/doc/zelko/copyright",
      "usr/local/share/doc/zelko/changelog.gz",
  };
  EXPECT_EQ(files, want);
  auto version = testing::runProgram({root.file("usr/local/bin/zelko"), "version"}, {});
  EXPECT_EQ(version.out, std::string("zelko v") + ZELKO_VERSION + "\n");
}

TEST_F(SetupScriptTest, AnOrdinaryUserIsToldToInstallWithSudo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  auto r = run({clone("scripts/start")}, 65534);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> command = printedInstallCommand(r.err);
  ASSERT_GE(command.size(), 2u) << r.err;
  EXPECT_EQ(command[0], "sudo");
  EXPECT_EQ(command[1], "cmake");
  // Its package installs went through sudo too.
  EXPECT_FALSE(callsOf(stubs_.calls(), "sudo", "apt-get").empty());
}

TEST_F(SetupScriptTest, NoHintOnceZelkoIsOnThePath) {
  stubs_.add("zelko");
  auto r = run({clone("scripts/start")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(printedInstallCommand(r.err).empty()) << r.err;
}

}  // namespace
}  // namespace zelko::packaging
