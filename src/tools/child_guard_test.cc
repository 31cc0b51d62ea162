// A process that is killed outright while a command runs leaves nothing of
// the command behind. Each case forks a copy of the test process (one
// thread, as at the start of main), which starts the guard and a command,
// waits until the command's processes run, and then SIGKILLs itself; the test
// then waits for every process of the command to vanish.

#include "tools/child_guard.h"

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/processes.h"
#include "tools/child_process.h"

namespace zelko::tools {
namespace {

[[noreturn]] void dieWhileACommandRuns(const std::string& command,
                                       const std::vector<std::string>& marker, bool unprivileged) {
  if (unprivileged && (::setresgid(65534, 65534, 65534) != 0 || ::setgroups(0, nullptr) != 0 ||
                       ::setresuid(65534, 65534, 65534) != 0)) {
    std::_Exit(2);
  }
  if (!startChildGuard()) std::_Exit(3);
  std::thread runner([command] {
    ChildLaunch launch;
    launch.program = "/bin/sh";
    launch.args = {"sh", "-c", command};
    launch.env = {"PATH=/usr/bin:/bin"};
    launch.dir = "/";
    (void)runChild(Context(), launch, RunLimits());
  });
  if (!testing::waitUntil([&] { return !testing::processesRunning(marker).empty(); })) {
    std::_Exit(4);
  }
  ::kill(::getpid(), SIGKILL);
  std::_Exit(5);
}

TEST(ChildGuardDeathTest, NothingOfACommandOutlivesAKilledProcess) {
  struct Case {
    std::string name;
    std::string command;  // {} is the sleep's unique length in seconds
  };
  const Case kCases[] = {
      {"a command after the one running", "sleep {}; echo after"},
      {"a background process waited for", "sleep {} & wait"},
      {"a nested shell", "sh -c 'sleep {}; echo inner'; echo outer"},
      {"the shell replaced by the command", "exec sleep {}"},
  };
  std::vector<bool> identities = {false};
  if (::geteuid() == 0) identities.push_back(true);
  int n = 0;
  for (bool unprivileged : identities) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, unprivileged ? " (uid 65534)" : ""));
      // Seconds no other test uses: the process id of this test run in it.
      const std::string seconds = fmt::format("3{}{:02}", ::getpid(), n++);
      const std::vector<std::string> marker = {"sleep", seconds};
      const std::string command = fmt::format(fmt::runtime(c.command), seconds);
      EXPECT_EXIT(dieWhileACommandRuns(command, marker, unprivileged),
                  ::testing::KilledBySignal(SIGKILL), "");
      EXPECT_TRUE(testing::waitUntil([&] { return testing::processesRunning(marker).empty(); }))
          << "still running: " << command;
      testing::killAll(marker);
    }
  }
}

}  // namespace
}  // namespace zelko::tools
