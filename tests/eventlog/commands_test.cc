// `zelko replay`, `zelko sessions` and `zelko verify` run as the real binary
// with a temporary HOME: their output, error lines and exit statuses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <regex>
#include <string>

#include "base/files.h"
#include "eventlog/event_log.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

using namespace std::string_view_literals;
using testing::runZelko;
using testing::withEnv;

class EventLogCommandsTest : public ::testing::Test {
 protected:
  std::string dataDir() const { return home_.path() + "/.zelko"; }
  testing::RunResult run(std::vector<std::string> args) {
    return runZelko(args, withEnv({{"HOME", home_.path()}}));
  }
  void writeSession(const std::string& id, int records) {
    auto log = eventlog::Log::New(dataDir(), id);
    ASSERT_TRUE(log) << log.error().message();
    for (int i = 1; i <= records; ++i) {
      ASSERT_TRUE((*log)->Append(i % 2 ? "user_message" : "assistant_message",
                                 fmt::format("message {}", i)));
    }
    ASSERT_TRUE((*log)->Close());
  }
  std::string sessionFile(const std::string& name) const {
    return dataDir() + "/sessions/" + name + ".jsonl";
  }

  testing::TempDir home_;
};

TEST_F(EventLogCommandsTest, SessionsSaysSoWhenThereAreNone) {
  auto r = run({"sessions"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no sessions yet\n");
}

TEST_F(EventLogCommandsTest, SessionsListsLogNamesInOrder) {
  writeSession("telegram:42", 1);
  writeSession("cli:local", 1);
  home_.write(".zelko/sessions/notes.txt", "x");
  auto r = run({"sessions"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "cli:local\ntelegram:42\n");
}

TEST_F(EventLogCommandsTest, AFileWhereTheSessionsDirectoryBelongsIsAnError) {
  home_.write(".zelko/sessions", "");
  const std::string error = "open " + dataDir() + "/sessions: not a directory\n";
  auto sessions = run({"sessions"});
  EXPECT_EQ(sessions.exit_code, 1);
  EXPECT_EQ(sessions.out, "");
  EXPECT_TRUE(std::regex_match(sessions.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)")))
      << sessions.err;
  EXPECT_TRUE(sessions.err.ends_with(" " + error)) << sessions.err;

  auto verify = run({"verify"});
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_EQ(verify.out, "");
  EXPECT_EQ(verify.err, "verify: " + error);
}

TEST_F(EventLogCommandsTest, ReplayWithoutASessionPrintsUsage) {
  auto r = run({"replay"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: zelko replay <session>   (see: zelko sessions)\n");
}

TEST_F(EventLogCommandsTest, ReplayOfAMissingSessionIsFatal) {
  auto r = run({"replay", "nobody"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d open .*/sessions/nobody\.jsonl: .*\n)")))
      << r.err;
}

TEST_F(EventLogCommandsTest, ReplayShowsRecordsAndReportsATornLastLine) {
  writeSession("cli:local", 2);
  std::string content = *readFile(sessionFile("cli:local"));
  ASSERT_TRUE(writeFileInPlace(sessionFile("cli:local"), content + "{\"seq\":3,\"te"));
  // The unsanitised identifier reaches the same file.
  auto r = run({"replay", "cli:local", "ignored"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\[\d\d:\d\d:\d\d\] USER: message 1
\[\d\d:\d\d:\d\d\] AGENT: message 2
)"))) << r.out;
  EXPECT_EQ(r.err.rfind("!! unreadable line 3 (final line — likely a crash mid-write): ", 0), 0u)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(EventLogCommandsTest, ReplayReportsBodyCorruptionWithoutTheCrashNote) {
  writeSession("s", 1);
  std::string content = *readFile(sessionFile("s"));
  ASSERT_TRUE(writeFileInPlace(sessionFile("s"), "garbage\n" + content));
  auto r = run({"replay", "s"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("USER: message 1"), std::string::npos);
  EXPECT_EQ(r.err.rfind("!! unreadable line 1: ", 0), 0u) << r.err;
}

TEST_F(EventLogCommandsTest, VerifySaysSoWhenThereAreNoLogs) {
  auto r = run({"verify"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no session logs yet.\n");
}

TEST_F(EventLogCommandsTest, VerifyReportsEachVerdictAndFailsOnTampering) {
  writeSession("cli:local", 3);
  writeSession("single", 1);
  auto ok = run({"verify"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out,
            " ✔ cli:local                    3 records, chain intact\n"
            " ⚠ single                       1 records, unchained (written before hash chaining; "
            "not verifiable)\n"
            "\nzelko verify: all checked logs are consistent.\n");

  std::string content = *readFile(sessionFile("cli:local"));
  content.replace(content.find("message 1"), 9, "message X");
  ASSERT_TRUE(writeFileInPlace(sessionFile("cli:local"), content));
  auto bad = run({"verify"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(std::regex_search(
      bad.out, std::regex(" ✘ cli:local                    TAMPERED: record seq=2 expected "
                          "prev=[0-9a-f]{12}… but carries prev=[0-9a-f]{12}… — the log was edited, "
                          "reordered, or truncated at or before this point\n")))
      << bad.out;
  EXPECT_TRUE(bad.out.ends_with(
      "\nzelko verify: FAILURES above — the log no longer matches what zelko wrote.\n"));
}

TEST_F(EventLogCommandsTest, VerifyChecksNamedSessionsAndReportsMissingOnes) {
  writeSession("cli:local", 2);
  const std::string long_name(30, 'n');
  writeSession(long_name, 2);
  auto r = run({"verify", "cli:local", "ghost", long_name});
  EXPECT_EQ(r.exit_code, 1);
  const std::string ghost_path = sessionFile("ghost");
  EXPECT_EQ(r.out,
            " ✔ cli:local                    2 records, chain intact\n"
            " ✘ ghost                        open " +
                ghost_path + ": no such file or directory\n" + " ✔ " + long_name +
                " 2 records, chain intact\n"
                "\nzelko verify: FAILURES above — the log no longer matches what zelko "
                "wrote.\n");
}

// Log text meant to drive a terminal: clear the screen, write the clipboard
// (OSC 52), overwrite the line, a NUL and a C1 CSI; the newline stays.
constexpr std::string_view kHostileText =
    "hi\x1b[2J\x1b]52;c;ZXZpbA==\a\rgone\0 next\nline two \xc2\x9b"
    "31m"sv;
constexpr std::string_view kEscapedText = R"(hi\x1b[2J\x1b]52;c;ZXZpbA==\a\rgone\x00 next)"
                                          "\n"
                                          R"(line two \u009b31m)";
constexpr std::string_view kHostileName = "evil\x1b]0;title\a";
constexpr std::string_view kEscapedName = R"(evil\x1b]0;title\a)";

bool hasRawControl(std::string_view out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xa0) {
      return true;
    }
  }
  return false;
}

TEST_F(EventLogCommandsTest, OnATerminalControlCharactersFromTheLogShowAsEscapes) {
  auto log = eventlog::Log::New(dataDir(), "s");
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_TRUE((*log)->Append("user_message", kHostileText));
  ASSERT_TRUE((*log)->Append("assistant_message", "fine"));
  ASSERT_TRUE((*log)->Close());
  // A session file whose name was chosen by someone who can write the directory.
  ASSERT_TRUE(
      writeFileInPlace(sessionFile(std::string(kHostileName)), *readFile(sessionFile("s"))));

  struct Case {
    std::vector<std::string> args;
    std::string raw;      // in the output to a pipe
    std::string escaped;  // in its place on a terminal
  };
  const Case kCases[] = {
      {{"replay", "s"},
       "USER: " + std::string(kHostileText) + "\n",
       "USER: " + std::string(kEscapedText) + "\n"},
      {{"sessions"}, std::string(kHostileName) + "\n", std::string(kEscapedName) + "\n"},
      // Listed names are taken as they are; this one does not name its own
      // file once sanitised, so its verdict is a failure line.
      {{"verify"}, " ✘ " + std::string(kHostileName), " ✘ " + std::string(kEscapedName)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    auto piped = run(c.args);
    EXPECT_NE(piped.out.find(c.raw), std::string::npos) << piped.out;

    testing::RunOptions options = withEnv({{"HOME", home_.path()}});
    options.terminal_stdout = true;
    auto shown = runZelko(c.args, options);
    EXPECT_EQ(shown.exit_code, piped.exit_code) << shown.err;
    EXPECT_NE(shown.out.find(c.escaped), std::string::npos) << shown.out;
    EXPECT_FALSE(hasRawControl(shown.out)) << shown.out;
    // Everything else prints as it does to a pipe.
    std::string expected = piped.out;
    for (size_t at = 0; (at = expected.find(c.raw, at)) != std::string::npos;
         at += c.escaped.size()) {
      expected.replace(at, c.raw.size(), c.escaped);
    }
    EXPECT_EQ(shown.out, expected);
  }
}

// What stands at a session file's place instead of a regular file. None of
// them may be read: a FIFO blocks for ever, /dev/zero never ends, /dev/urandom
// never ends and never has a line break.
struct NotAFile {
  const char* name;
  void (*make)(const std::string& path);
  const char* error;  // after the path
};

const NotAFile kNotFiles[] = {
    {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     ": not a regular file"},
    {"link to /dev/zero",
     [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
     ": not a regular file"},
    {"link to /dev/urandom",
     [](const std::string& p) { ASSERT_EQ(::symlink("/dev/urandom", p.c_str()), 0); },
     ": not a regular file"},
    {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
     ": is a directory"},
};

TEST_F(EventLogCommandsTest, ReplayAndVerifyRefuseASessionThatIsNotAFile) {
  for (const NotAFile& c : kNotFiles) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const std::string path = home.path() + "/.zelko/sessions/s.jsonl";
    ASSERT_TRUE(mkdirAll(dirName(path)));
    c.make(path);
    const auto env = withEnv({{"HOME", home.path()}});
    const std::string op = std::string(c.error) == ": is a directory" ? "read " : "open ";

    auto replay = runZelko({"replay", "s"}, env);
    EXPECT_FALSE(replay.timed_out);
    EXPECT_EQ(replay.exit_code, 1);
    EXPECT_EQ(replay.out, "");
    EXPECT_TRUE(replay.err.ends_with(" " + op + path + c.error + "\n")) << replay.err;

    auto verify = runZelko({"verify"}, env);
    EXPECT_FALSE(verify.timed_out);
    EXPECT_EQ(verify.exit_code, 1);
    EXPECT_EQ(verify.out,
              " ✘ s                            " + op + path + c.error +
                  "\n\nzelko verify: FAILURES above — the log no longer matches what zelko "
                  "wrote.\n");
  }
}

}  // namespace
}  // namespace zelko
