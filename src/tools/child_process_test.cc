/*
 * Tests for runChild and exitStatusError: the mapping from wait status to text, the output cap,
 * exit and time-out reporting through the waiter-thread path, the error for a program that cannot
 * be executed, and a child that stops before exec when its confinement cannot be applied. Each
 * child runs in a fresh temporary directory.
 */
#include "tools/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace zelko::tools {
namespace {

// Statuses are built by hand in the wait encoding: the exit code sits in bits 8 to 15 (3 << 8 is
// exit 3), a terminating signal in the low seven bits, and 0x80 marks a core dump.
TEST(ExitStatusErrorTest, NamesExitCodesAndSignals) {
  struct Case {
    int status;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {0, std::nullopt},
      {3 << 8, "exit status 3"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGHUP, "signal: hangup"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {SIGXCPU, "signal: cpu time limit exceeded"},
      // Real-time signals have no description of their own.
      {SIGRTMIN + 2, "signal: signal " + std::to_string(SIGRTMIN + 2)},
  };
  for (const Case& c : kCases) {
    // Tags any failure with the status, since the loop would otherwise hide which case failed.
    SCOPED_TRACE(c.status);
    std::optional<Error> got = exitStatusError(c.status);
    // Asserted first, so *c.want is never read when only got holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->message(), *c.want);
    }
  }
}

// The same child life, watched by a waiter thread instead of a pidfd: what
// kernels before 5.3 get.
class WaiterThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0); }

  ChildOutcome run(const std::string& command, Context::TimePoint deadline) {
    // The environment holds only PATH, which is enough for sh to find echo, printf and sleep.
    ChildLaunch launch{"/bin/sh", {"sh", "-c", command}, {"PATH=/usr/bin:/bin"}, dir_, {}};
    RunLimits limits;
    limits.deadline = deadline;
    // Smaller than the 19 bytes printed below, so the cap shows.
    limits.max_output = 16;
    limits.use_pidfd = false;
    return runChild(Context(), launch, limits);
  }

  testing::TempDir tmp_;
  // Declared after tmp_, so it is initialised once tmp_ exists.
  const std::string dir_ = tmp_.file("w");
};

TEST_F(WaiterThreadTest, ReportsOutputExitAndTimeOut) {
  const auto far = Context::TimePoint::max();
  ChildOutcome ok = run("echo hello", far);
  EXPECT_EQ(ok.output, "hello\n");
  EXPECT_FALSE(ok.timed_out);
  EXPECT_FALSE(ok.error.has_value());

  ChildOutcome failed = run("printf 0123456789abcdefXYZ; exit 7", far);
  // Of the 19 bytes written, the first 16 are kept and "XYZ" is dropped.
  EXPECT_EQ(failed.output, "0123456789abcdef");  // max_output bytes held
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->message(), "exit status 7");

  // The background sleep still holds the pipe, yet the run ends at the shell's exit and is not
  // reported as a time-out.
  ChildOutcome background = run("sleep 30 & echo left", far);
  EXPECT_EQ(background.output, "left\n");
  EXPECT_FALSE(background.timed_out);

  ChildOutcome slow =
      run("echo a; sleep 30", std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  EXPECT_EQ(slow.output, "a\n");
  EXPECT_TRUE(slow.timed_out);
  // A child killed at the deadline reports no exit-status error.
  EXPECT_FALSE(slow.error.has_value());
}

TEST(RunChildTest, ReportsAProgramThatCannotBeExecuted) {
  testing::TempDir tmp;
  ChildLaunch launch{tmp.file("missing-program"), {"x"}, {}, tmp.path(), {}};
  ChildOutcome out = runChild(Context(), launch, RunLimits{});
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(),
            "fork/exec " + tmp.file("missing-program") + ": no such file or directory");
  EXPECT_EQ(out.output, "");
}

// A child that cannot confine itself does not go on unconfined: it never
// reaches exec, and the failure names the step.
TEST(RunChildTest, AChildThatCannotBeConfinedRunsNothing) {
  testing::TempDir tmp;
  // A descriptor that is not a Landlock ruleset, so landlock_restrict_self fails in the child.
  UniqueFd not_a_ruleset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(not_a_ruleset.valid());
  ChildLaunch launch{"/bin/sh", {"sh", "-c", "touch ran"}, {}, tmp.path(), {not_a_ruleset.get()}};
  ChildOutcome out = runChild(Context(), launch, RunLimits{});
  ASSERT_TRUE(out.error.has_value());
  EXPECT_THAT(out.error->message(), ::testing::StartsWith("exec confinement: "));
  // sh would have created this file if it had been executed.
  EXPECT_FALSE(pathExists(tmp.file("ran")));
}

}  // namespace
}  // namespace zelko::tools
