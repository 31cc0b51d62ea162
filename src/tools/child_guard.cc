// The guard's protocol is one datagram per change, a 32-bit process id:
// positive to register its group, negative to drop it. A sequenced-packet
// socket keeps messages whole however many threads send at once, and unlike
// a pipe it can be written with MSG_NOSIGNAL, so a guard that is gone never
// raises SIGPIPE, neither in zelko nor in a child about to exec.

#include "tools/child_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace zelko::tools {
namespace {

std::atomic<int> guard_fd{-1};

// Puts the null device on 0, 1 and 2 and closes everything else but `keep`,
// so the guard holds no pipe that someone waits to see closed (a terminal,
// `zelko chat | tee`) and no file of ours.
void detachDescriptors(int keep) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  }
  const unsigned k = static_cast<unsigned>(keep);
  if (k > 3 && ::syscall(SYS_close_range, 3U, k - 1, 0U) != 0) {
    for (unsigned fd = 3; fd < k; ++fd) ::close(static_cast<int>(fd));
  }
  if (::syscall(SYS_close_range, k + 1, ~0U, 0U) != 0) {
    for (unsigned fd = k + 1; fd < 65536; ++fd) ::close(static_cast<int>(fd));
  }
}

// The guard process. It was forked from a single-threaded process, so it may
// allocate; it ends with _exit and never returns into zelko's code.
[[noreturn]] void guardMain(int fd) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::setsid();
  ::prctl(PR_SET_NAME, "zelko-guard", 0, 0, 0);
  [[maybe_unused]] int ignored = ::chdir("/");
  detachDescriptors(fd);

  std::vector<pid_t> groups;
  for (;;) {
    int32_t msg = 0;
    const ssize_t n = ::recv(fd, &msg, sizeof msg, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream: zelko is gone (or closed its end). An error means no
    // message will come either.
    if (n != static_cast<ssize_t>(sizeof msg)) break;
    if (msg > 0) {
      groups.push_back(msg);
    } else if (msg < 0) {
      auto it = std::find(groups.begin(), groups.end(), -msg);
      if (it != groups.end()) groups.erase(it);
    }
  }
  for (pid_t pgid : groups) ::kill(-pgid, SIGKILL);
  ::_exit(0);
}

}  // namespace

Status startChildGuard() {
  if (guard_fd.load() >= 0) return failf("the child guard is already running");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail(Error::fromErrno(errno, "child guard: socketpair"));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return fail(Error::fromErrno(err, "child guard: fork"));
  }
  if (pid == 0) {
    ::close(ends[0]);
    guardMain(ends[1]);
  }
  ::close(ends[1]);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  guard_fd.store(ends[0]);
  return {};
}

int childGuardFd() { return guard_fd.load(); }

void dropGuardedGroup(pid_t pgid) {
  const int fd = guard_fd.load();
  if (fd < 0) return;
  const int32_t msg = -static_cast<int32_t>(pgid);
  [[maybe_unused]] ssize_t n = ::send(fd, &msg, sizeof msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace zelko::tools
