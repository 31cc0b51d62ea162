// The helper that runs programs for command-level tests, against the real
// /bin/sh: deadlines, signals while running, a terminal on standard output.

#include "testing/run_binary.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

namespace zelko::testing {
namespace {

RunOptions withTimeout(std::chrono::milliseconds timeout) {
  RunOptions options;
  options.timeout = timeout;
  return options;
}

TEST(RunProgramTest, KillsAHungChildAndEverythingItStartedAtTheDeadline) {
  // The background sleep holds the output pipe open: only a kill of the whole
  // process group lets the run end.
  auto r = runProgram({"/bin/sh", "-c", "echo started; sleep 600 & sleep 600"},
                      withTimeout(std::chrono::milliseconds(300)));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

TEST(RunProgramTest, ReportsExitStatusAndOutputsOfAChildThatEnds) {
  auto r = runProgram({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, RunOptions{});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(RunProgramTest, SurvivesAChildThatLeavesItsInputUnread) {
  RunOptions options;
  options.stdin_data = std::string(4 << 20, 'x');  // far more than a pipe holds
  auto r = runProgram({"/bin/sh", "-c", "exit 5"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 5);
}

TEST(RunProgramTest, FeedsStandardInput) {
  RunOptions options;
  options.stdin_data = std::string(1 << 20, 'y');
  auto r = runProgram({"/bin/sh", "-c", "wc -c"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find_first_not_of(' '), r.out.find("1048576"));
}

TEST(RunProgramTest, GivesARawTerminalAsStandardOutputWhenAsked) {
  RunOptions options;
  options.terminal_stdout = true;
  auto r = runProgram({"/bin/sh", "-c", "test -t 1 && printf 'a\\nb'; test -t 2 || echo no >&2"},
                      options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a\nb");
  EXPECT_EQ(r.err, "no\n");
}

TEST(ChildProcessTest, TakesASignalWhileRunning) {
  ChildProcess child({"/bin/sh", "-c", "echo ready; exec sleep 600"}, RunOptions{});
  ASSERT_TRUE(child.waitForOutput(6));
  ::kill(child.pid(), SIGTERM);
  RunResult r = child.finish();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGTERM);
  EXPECT_EQ(r.out, "ready\n");
}

}  // namespace
}  // namespace zelko::testing
