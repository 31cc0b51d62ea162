// The commands the manual page gives for looking at the packaged service
// (its sessions, spend and diagnosis as its own user, with its credentials
// file), run as written: root defines the shell function and calls it. The
// service's paths are moved under a temporary root and its user is the
// unprivileged 65534; everything else is the text of the page.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "packaging/installed_tree.h"
#include "testing/event_lines.h"
#include "testing/temp_dir.h"

namespace zelko::packaging {
namespace {

constexpr uid_t kServiceUid = 65534;

// The first example block of the man page's SERVICE section, as a reader
// sees it (roff's escapes for "-" and "\" undone).
std::string serviceFunction(const std::string& roff) {
  const size_t section = roff.find("\n.SH SERVICE\n");
  if (section == std::string::npos) return "";
  const size_t start = roff.find("\n.EX\n", section);
  const size_t end = roff.find("\n.EE\n", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  std::string block = roff.substr(start + 5, end - start - 5) + "\n";
  std::string plain;
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\\' && i + 1 < block.size() && (block[i + 1] == '-' || block[i + 1] == 'e')) {
      plain += block[i + 1] == '-' ? '-' : '\\';
      ++i;
    } else {
      plain += block[i];
    }
  }
  return plain;
}

// Replaces every `from` in `text`; false when there is none.
bool replaceAll(std::string& text, const std::string& from, const std::string& to) {
  bool found = false;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    found = true;
  }
  return found;
}

TEST(ServiceCommandsTest, ManPageAndReadmeGiveTheSameFunction) {
  const std::string function = serviceFunction(readFile(ZELKO_MAN_PAGE));
  ASSERT_NE(function.find("zelko_service()"), std::string::npos) << function;
  EXPECT_NE(readFile(sourceDir() + "/README.md").find("```sh\n" + function + "```"),
            std::string::npos)
      << function;
}

class ServiceCommandsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runuser needs root";
    const passwd* pw = ::getpwuid(kServiceUid);
    ASSERT_NE(pw, nullptr);
    user_ = pw->pw_name;

    // The service's files: the configuration owned by its user, the
    // credentials file by root alone, and one session in its data directory.
    const std::string home = root_.file("var/lib/zelko");
    root_.write("etc/zelko/config.json",
                R"({"provider": "openai-compat", "data_dir": ")" + home + R"(/.zelko",
                    "agent": {"workspace_dir": ")" +
                    home + R"(/.zelko-workspace"},
                    "anthropic": {"model": "service-model", "base_url": "http://127.0.0.1:1"}})",
                0600);
    root_.write("etc/zelko/zelko.env",
                "# the service's credentials\nZELKO_PROVIDER=anthropic\n"
                "ZELKO_ANTHROPIC_API_KEY=sk-ant-api03-servicekeyWXYZ\n",
                0600);
    root_.write("var/lib/zelko/.zelko/sessions/telegram:42.jsonl",
                testing::eventLine(1, "user_message", "hi"));
    std::filesystem::create_directories(home + "/.zelko-workspace");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.file("var"))) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kServiceUid, kServiceUid), 0) << entry.path();
    }
    ASSERT_EQ(::chown(root_.file("etc/zelko/config.json").c_str(), kServiceUid, kServiceUid), 0);
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);

    // The function of the page, pointed at these paths and this user.
    function_ = serviceFunction(readFile(ZELKO_MAN_PAGE));
    ASSERT_TRUE(replaceAll(function_, "/etc/zelko/", root_.file("etc/zelko/")));
    ASSERT_TRUE(replaceAll(function_, "/var/lib/zelko", home));
    ASSERT_TRUE(replaceAll(function_, "runuser -u zelko ", "runuser -u " + user_ + " "));

    std::filesystem::create_directories(root_.file("bin"));
    std::filesystem::create_symlink(testing::zelkoBinary(), root_.file("bin/zelko"));
  }

  // Root runs `zelko_service args...` in bash, with `bin` first on PATH.
  testing::RunResult call(const std::vector<std::string>& args, const std::string& bin) {
    std::vector<std::string> argv{
        "/bin/bash", "--norc", "--noprofile", "-c", function_ + "zelko_service \"$@\"\n", "bash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProgram(
        argv,
        testing::withEnv({{"PATH", bin + ":/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", "/root"}}));
  }

  testing::TempDir root_;
  std::string user_;
  std::string function_;
};

TEST_F(ServiceCommandsRunTest, RunsAsTheServiceUserWithItsEnvironment) {
  // A zelko that reports what it was started with.
  root_.write("probe/zelko",
              "#!/bin/sh\necho \"$(id -u) $HOME $ZELKO_CONFIG $ZELKO_ANTHROPIC_API_KEY $*\"\n",
              0755);
  auto r = call({"sessions"}, root_.file("probe"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(kServiceUid) + " " + root_.file("var/lib/zelko") + " " +
                       root_.file("etc/zelko/config.json") +
                       " sk-ant-api03-servicekeyWXYZ sessions\n");
}

TEST_F(ServiceCommandsRunTest, ShowsTheServicesSessionsSpendAndDiagnosis) {
  const std::string bin = root_.file("bin");
  auto sessions = call({"sessions"}, bin);
  EXPECT_EQ(sessions.exit_code, 0) << sessions.err;
  EXPECT_EQ(sessions.out, "telegram:42\n");

  auto replay = call({"replay", "telegram:42"}, bin);
  EXPECT_EQ(replay.exit_code, 0) << replay.err;
  EXPECT_EQ(replay.out, "[03:04:05] USER: hi\n");

  // The provider comes from the credentials file, not the configuration.
  auto budget = call({"budget"}, bin);
  EXPECT_EQ(budget.exit_code, 0) << budget.err;
  EXPECT_NE(budget.out.find("no price known for \"service-model\""), std::string::npos)
      << budget.out;

  // The model endpoint is unreachable here; the key from the file is seen.
  auto doctor = call({"doctor"}, bin);
  EXPECT_NE(doctor.out.find("anthropic key present (sk-a\u2026WXYZ)"), std::string::npos)
      << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("1 session log"), std::string::npos) << doctor.out;
}

}  // namespace
}  // namespace zelko::packaging
