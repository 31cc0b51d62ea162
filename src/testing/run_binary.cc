// One poll loop collects the child's output and feeds its input, so nothing
// here needs a thread, and every wait is bounded by the run's deadline.

#include "testing/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zelko::testing {

#ifndef ZELKO_BINARY
#define ZELKO_BINARY "zelko"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// After the kill at the deadline, how long to wait for the output to close
// (a grandchild outside the process group may still hold it).
constexpr auto kGraceAfterKill = std::chrono::seconds(5);

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes to a pipe whose reader may be gone without the SIGPIPE ending the
// test: the signal is blocked for the write and taken back if it came.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

std::string zelkoBinary() { return ZELKO_BINARY; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const RunOptions& options)
    : out_is_terminal_(options.terminal_stdout), stdin_data_(options.stdin_data) {
  int in_pipe[2], out_pipe[2] = {-1, -1}, err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (out_is_terminal_) {
    // out_pipe[0] is the master (read here), out_pipe[1] the child's terminal.
    if (openpty(&out_pipe[0], &out_pipe[1], nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    ::fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
    termios raw{};
    tcgetattr(out_pipe[1], &raw);
    cfmakeraw(&raw);
    tcsetattr(out_pipe[1], TCSANOW, &raw);
  } else if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  auto env_map = options.env;
  if (!env_map.count("PATH")) env_map["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env_map) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, cargv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  // A clean signal mask and default dispositions, whatever the test process
  // has blocked or ignored; a process group of its own, so that the kill at
  // the deadline reaches whatever the child started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  deadline_ = Clock::now() + options.timeout;
  int rc = posix_spawnp(&pid_, cargv[0], &actions, &attr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    closeFd(in_fd_);
    closeFd(out_fd_);
    closeFd(err_fd_);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (stdin_data_.empty()) {
    closeFd(in_fd_);
  } else {
    ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
  }
}

ChildProcess::~ChildProcess() {
  closeFd(pidfd_);
  closeFd(in_fd_);
  closeFd(out_fd_);
  closeFd(err_fd_);
  if (pid_ > 0 && !reaped_) {
    killGroup();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildProcess::killGroup() {
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it left its group
}

bool ChildProcess::collect() {
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  if (!result_.timed_out && Clock::now() >= deadline_) {
    result_.timed_out = true;
    killGroup();
    closeFd(in_fd_);
    deadline_ = Clock::now() + kGraceAfterKill;
  } else if (result_.timed_out && Clock::now() >= deadline_) {
    closeFd(out_fd_);
    closeFd(err_fd_);
    return false;
  }
  pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
  if (::poll(fds, 3, msUntil(deadline_)) < 0) return errno == EINTR;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? out_fd_ : err_fd_;
    if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // A terminal master reports EIO once the child's side is closed.
      closeFd(fd);
    }
  }
  if (in_fd_ >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
    ssize_t n = writeNoSigpipe(in_fd_, stdin_data_.data() + stdin_written_,
                               stdin_data_.size() - stdin_written_);
    if (n > 0) stdin_written_ += static_cast<size_t>(n);
    if ((n < 0 && errno != EINTR && errno != EAGAIN) || stdin_written_ == stdin_data_.size()) {
      closeFd(in_fd_);
    }
  }
  return true;
}

bool ChildProcess::waitForOutput(size_t bytes) {
  while (result_.out.size() < bytes) {
    if (!collect() || result_.timed_out) return false;
  }
  return true;
}

RunResult ChildProcess::finish() {
  while (collect()) {
  }
  closeFd(in_fd_);
  // The output may close before the child ends (it closed its own): wait for
  // the exit on the process descriptor, still within the deadline.
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0) break;
    if (Clock::now() >= deadline_) {
      result_.timed_out = true;
      killGroup();
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd exited{pidfd_, POLLIN, 0};
    ::poll(&exited, 1, msUntil(deadline_));
  }
  reaped_ = true;
  closeFd(pidfd_);
  result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return std::move(result_);
}

RunResult runZelko(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{zelkoBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, options);
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  return ChildProcess(argv, options).finish();
}

}  // namespace zelko::testing
