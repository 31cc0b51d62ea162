// Whether a process of the same user can read zelko's environment, tried
// for real: a child process stands for zelko and a grandchild for a command
// it runs. Under root both first drop to an unprivileged user, because root
// may read any process.

#include "base/process_privacy.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zelko {
namespace {

constexpr int kReadable = 0;
constexpr int kRefused = 1;

int exitCode(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Forks the stand-in for zelko; it calls denySameUserInspection() when
// `deny` is set, then forks the reader of its /proc/<pid>/environ. Returns
// kReadable, kRefused, or another code naming a failed step.
int sameUserReadOfEnvironment(bool deny) {
  pid_t zelko = fork();
  if (zelko == 0) {
    if (geteuid() == 0) {
      const uid_t nobody = 65534;
      if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
          setresuid(nobody, nobody, nobody) != 0) {
        _exit(10);
      }
    }
    // Changing credentials clears the flag by itself; start from the
    // setting every ordinary process has.
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) _exit(11);
    if (deny && !denySameUserInspection()) _exit(12);
    const std::string environ_path = "/proc/" + std::to_string(getpid()) + "/environ";
    pid_t reader = fork();
    if (reader == 0) {
      int fd = open(environ_path.c_str(), O_RDONLY);
      if (fd < 0) _exit(errno == EACCES ? kRefused : 13);
      char c;
      _exit(read(fd, &c, 1) == 1 ? kReadable : 14);
    }
    _exit(exitCode(reader));
  }
  return exitCode(zelko);
}

TEST(ProcessPrivacyTest, SameUserCanReadTheEnvironmentOfAnOrdinaryProcess) {
  // The baseline that makes the next test mean something.
  EXPECT_EQ(sameUserReadOfEnvironment(false), kReadable);
}

TEST(ProcessPrivacyTest, SameUserCannotReadTheEnvironmentAfterwards) {
  EXPECT_EQ(sameUserReadOfEnvironment(true), kRefused);
}

}  // namespace
}  // namespace zelko
