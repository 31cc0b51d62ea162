#pragma once

// Test-only: how a crash test hears from the child it kills. The child writes
// one line per step it finished ("X n": a letter and a number) to a pipe; the
// parent reads them as they come, kills the child at a random moment and then
// reads what was left in the pipe, so that it knows which steps had returned.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelko::testing {

// One report from the child. A child that cannot write has no one left to
// tell, and ends.
inline void writeReport(int fd, char what, int64_t n) {
  const std::string line = fmt::format("{} {}\n", what, n);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
}

// Splits what the pipe delivers into reports; a line that arrived in part
// waits for the rest.
class ReportReader {
 public:
  explicit ReportReader(std::function<void(char what, int64_t n)> on_report)
      : on_report_(std::move(on_report)) {}

  void take(std::string_view data) {
    partial_.append(data);
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::istringstream line(partial_.substr(start, nl - start));
      char what = 0;
      int64_t n = 0;
      line >> what >> n;
      on_report_(what, n);
    }
    partial_.erase(0, start);
  }

  // Reads `fd` until `done()` holds or the pipe ends; false when a minute
  // passes first.
  bool readUntil(int fd, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return true;
      take(std::string_view(buf, static_cast<size_t>(n)));
    }
    return true;
  }

  // What is left in the pipe once the child is gone.
  void drain(int fd) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      take(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

 private:
  std::function<void(char, int64_t)> on_report_;
  std::string partial_;
};

// How one round ended: whether the reports `done` waited for came within the
// minute, and whether the child died of the kill (and not before it).
struct KilledChild {
  bool reported = false;
  bool killed = false;
  int status = -1;  // from waitpid; -1 when no child could be started
};

// Forks a child that runs `child` with the write end of a pipe for its
// reports (it must not return), reads them into `reader` until `done()`
// holds, kills the child with SIGKILL, and reads what was left in the pipe.
inline KilledChild runUntilKilled(ReportReader& reader, const std::function<void(int out)>& child,
                                  const std::function<bool()>& done) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    ::_exit(6);
  }
  ::close(fds[1]);
  KilledChild round;
  round.reported = reader.readUntil(fds[0], done);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &round.status, 0) < 0 && errno == EINTR) {
  }
  reader.drain(fds[0]);
  ::close(fds[0]);
  round.killed = WIFSIGNALED(round.status) && WTERMSIG(round.status) == SIGKILL;
  return round;
}

// A kill tests what the page cache holds, which a memory file system shares
// with a disk; there the flushes cost nothing, so hundreds of kills take
// seconds instead of minutes. Empty (the usual temporary directory) where
// there is none.
inline std::string memoryBackedTempParent() {
  return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "";
}

}  // namespace zelko::testing
