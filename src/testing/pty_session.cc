#include "testing/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "testing/child_args.h"

namespace zelko::testing {

PtySession::PtySession(const std::vector<std::string>& argv,
                       std::map<std::string, std::string> env) {
  const ChildArgs args(argv, std::move(env));

  struct winsize ws {};
  ws.ws_row = 40;
  ws.ws_col = 200;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid_ == 0) {
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args.argv()[0], args.argv(), args.envp());
    ::_exit(127);
  }
}

PtySession::~PtySession() {
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
}

bool PtySession::pump(std::chrono::milliseconds timeout) {
  pollfd p{master_, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n <= 0) return true;
  char buf[4096];
  ssize_t got = ::read(master_, buf, sizeof buf);
  if (got > 0) {
    out_.append(buf, static_cast<size_t>(got));
    return true;
  }
  if (got < 0 && errno == EINTR) return true;
  return false;  // EIO: every slave descriptor is closed
}

bool PtySession::waitFor(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!pump(std::min(left, std::chrono::milliseconds(100)))) {
      return out_.find(text) != std::string::npos;
    }
  }
  return true;
}

void PtySession::type(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(master_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to terminal failed");
    off += static_cast<size_t>(n);
  }
}

void PtySession::endInput() {
  struct termios t {};
  ::tcgetattr(master_, &t);
  char eof = static_cast<char>(t.c_cc[VEOF] ? t.c_cc[VEOF] : 4);
  type(std::string_view(&eof, 1));
}

void PtySession::signal(int sig) { ::kill(pid_, sig); }

int PtySession::wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Collect what is left in the terminal: read until it reports that every
      // writer is gone, or stays quiet for a moment.
      for (int quiet = 0; quiet < 5;) {
        const size_t before = out_.size();
        if (!pump(std::chrono::milliseconds(10))) break;
        quiet = out_.size() == before ? quiet + 1 : 0;
      }
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    pump(std::chrono::milliseconds(20));
  }
}

}  // namespace zelko::testing
