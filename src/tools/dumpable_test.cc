// makeNonDumpable is what keeps the API keys in our environment away from the
// commands the agent runs: each command is our child, runs as our user, and
// could otherwise read /proc/$PPID/environ. The check runs in a freshly
// executed copy of this test binary, so that the key sits in its initial
// environment exactly as it does for zelko started from a shell. Root (or any
// holder of CAP_SYS_PTRACE) may read a non-dumpable process anyway, so when we
// are root the copy first becomes the unprivileged user 65534: the test then
// shows what protects an ordinary operator, and it also shows, as a control,
// that the same command does see the key while the process is dumpable.

#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/dumpable.h"
#include "config/config.h"
#include "testing/scoped_env.h"
#include "tools/exec_tool.h"

namespace zelko::tools {
namespace {

using zelko::testing::ScopedEnv;

constexpr const char* kKey = "sk-ant-api03-dumpable-probe-51f0";
constexpr uid_t kNobody = 65534;

bool becomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

// Whether a child of ours may switch to the unprivileged user.
bool canBecomeNobody() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(becomeNobody() ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Runs in the re-executed child; reports on standard error and exits.
void probe() {
  if (::geteuid() == 0 && !becomeNobody()) {
    fprintf(stderr, "cannot become uid %u\n", kNobody);
    ::_exit(2);
  }
  // A uid change leaves the process non-dumpable; an ordinary process started
  // by an unprivileged operator is dumpable, and that is the state to start from.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  char ws[] = "/tmp/zelko-dumpable-XXXXXX";
  if (::mkdtemp(ws) == nullptr) ::_exit(3);
  config::PolicyConfig cfg;
  cfg.ExecMode = "allow";
  const policy::Engine engine(cfg, {"/nonexistent/.zelko"});
  const std::string command = "cat /proc/$PPID/environ";

  ToolResult before = runExec(Context(), command, nullptr, engine, ws, nullptr);
  const bool made = makeNonDumpable().has_value() && !isDumpable();
  ToolResult after = runExec(Context(), command, nullptr, engine, ws, nullptr);
  ::rmdir(ws);

  auto seen = [](const ToolResult& r) {
    return r.Content.find(kKey) != std::string::npos ? "saw" : "clean";
  };
  fprintf(stderr, "made=%d control=%s guarded=%s\nafter: %s\n", made ? 1 : 0, seen(before),
          seen(after), after.Content.c_str());
  ::_exit(0);
}

TEST(NonDumpableTest, CommandsCannotReadOurEnvironment) {
  if (::geteuid() == 0 && !canBecomeNobody()) {
    GTEST_SKIP() << "running as root without the right to switch to uid " << kNobody
                 << ": root reads any process's environment, so there is nothing to check";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv key("ZELKO_ANTHROPIC_API_KEY", kKey);
  EXPECT_EXIT(
      probe(), ::testing::ExitedWithCode(0),
      "made=1 control=saw guarded=clean\nafter: cat: /proc/[0-9]+/environ: Permission denied");
}

}  // namespace
}  // namespace zelko::tools
