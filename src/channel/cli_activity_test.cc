// The terminal's activity display: the tool line's text, and the indicator
// written to a pipe that stands in for the terminal, so that every byte it
// writes can be read back.

#include "channel/cli_activity.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"

namespace zelko::channel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ToolActivityLineTest, SaysWhatRanWhatWasDecidedAndHowItEnded) {
  struct Case {
    kernel::ToolActivity call;
    std::string_view line;
  };
  const Case kCases[] = {
      {{"exec", "ls -la", "allow", false, "total 8\nfile\n"}, "exec: ls -la · allowed · total 8"},
      {{"exec", "false", "allow", true, "\n[exit error: exit status 1]"},
       "exec: false · allowed · [exit error: exit status 1]"},
      {{"exec", "make", "approved_by_operator", true, "cc: oops\nmore\n[exit error: exit status 2]"},
       "exec: make · approved · cc: oops … [exit error: exit status 2]"},
      {{"exec", "rm -rf /", "deny", true, "Command denied by policy: matched \"rm -rf /\""},
       "exec: rm -rf / · denied by policy · Command denied by policy: matched \"rm -rf /\""},
      {{"exec", "curl x", "denied_by_operator", true, "Command was not approved by the operator."},
       "exec: curl x · denied by operator · Command was not approved by the operator."},
      {{"exec", "ls", "denied_no_approver", true, "Command was not run."},
       "exec: ls · not approved · Command was not run."},
      {{"read_file", "notes.txt", "", false, "first\nsecond"}, "read_file: notes.txt · ok · first"},
      {{"write_file", "a.txt (3 bytes)", "", true, "error: no such directory"},
       "write_file: a.txt (3 bytes) · error · error: no such directory"},
      {{"remember", "note", "", false, ""}, "remember: note · ok"},
  };
  const Redactor none = Redactor::SecretsOnly();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(toolActivityLine(c.call, none), c.line);
  }
}

TEST(ToolActivityLineTest, HidesSecretsAndEscapesControlsAndCutsLongParts) {
  Redactor redact = Redactor::ForErrors();
  redact.hideSecret("sk-ant-SECRET-123456", "****");
  const std::string summary = "curl -H 'x-api-key: sk-ant-SECRET-123456' https://u:pw@host/ \x1b[2J";
  const std::string content = "sk-ant-SECRET-123456\x1b]52;c;ZXZpbA==\x07" + std::string(500, 'y');
  std::string line = toolActivityLine({"exec", summary, "allow", false, content}, redact);
  EXPECT_THAT(line, Not(HasSubstr("SECRET")));
  EXPECT_THAT(line, Not(HasSubstr("pw@")));
  EXPECT_THAT(line, Not(HasSubstr("\x1b")));
  EXPECT_THAT(line, Not(HasSubstr("\x07")));
  EXPECT_THAT(line, HasSubstr("\\x1b[2J"));
  EXPECT_LT(line.size(), 400u);
  EXPECT_THAT(line, EndsWith("…"));
}

// A pipe standing in for standard error.
class IndicatorTest : public ::testing::Test {
 protected:
  IndicatorTest() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = UniqueFd(fds[0]);
    write_end_ = UniqueFd(fds[1]);
  }

  // Reads until what was written contains `text`; false after the deadline.
  bool readUntil(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{read_end_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(read_end_.get(), buf, sizeof buf);
      if (n > 0) got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  static size_t threads() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)e;
      ++n;
    }
    return n;
  }

  // The thread count before a test's own threads: one thread is started and
  // joined first, because the race detector starts a helper thread of its
  // own with the first thread of a process, and it stays.
  static size_t threadsAtRest() {
    std::thread([] {}).join();
    return threads();
  }

  UniqueFd read_end_;
  UniqueFd write_end_;
  std::string got_;
};

TEST_F(IndicatorTest, RunsWhileTheCallIsInFlightAndIsErasedWhenItEnds) {
  const size_t threads_before = threadsAtRest();
  TerminalActivity activity(write_end_.get(), Redactor::SecretsOnly(),
                            std::chrono::milliseconds(5));
  activity.ProviderCallStarted();
  ASSERT_TRUE(readUntil("thinking… 0s")) << got_;
  activity.BackingOff(std::chrono::seconds(3));
  ASSERT_TRUE(readUntil("retrying in 3s")) << got_;
  activity.ProviderCallFinished();
  EXPECT_EQ(threads(), threads_before);  // the indicator's thread is gone
  // Nothing follows the erasure: the next bytes are the ones written after.
  ASSERT_EQ(::write(write_end_.get(), "|after", 6), 6);
  ASSERT_TRUE(readUntil("|after"));
  EXPECT_THAT(got_, EndsWith("\r\x1b[2K|after"));
}

TEST_F(IndicatorTest, ToolLinesAreDimAndWholeLines) {
  TerminalActivity activity(write_end_.get(), Redactor::SecretsOnly());
  activity.ToolCallFinished({"exec", "echo hi", "allow", false, "hi\n"});
  ASSERT_TRUE(readUntil("\n"));
  EXPECT_EQ(got_, "\x1b[2mexec: echo hi · allowed · hi\x1b[0m\n");
}

TEST_F(IndicatorTest, DestroyedMidCallItStopsAndErases) {
  const size_t threads_before = threadsAtRest();
  {
    TerminalActivity activity(write_end_.get(), Redactor::SecretsOnly(),
                              std::chrono::milliseconds(5));
    activity.ProviderCallStarted();
    ASSERT_TRUE(readUntil("thinking"));
  }
  EXPECT_EQ(threads(), threads_before);
  ASSERT_EQ(::write(write_end_.get(), "|after", 6), 6);
  ASSERT_TRUE(readUntil("|after"));
  EXPECT_THAT(got_, EndsWith("\r\x1b[2K|after"));
}

}  // namespace
}  // namespace zelko::channel
