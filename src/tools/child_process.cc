// The child and its watch. Three descriptors tell the parent everything: the
// pipe (output, then end of file), the exit descriptor (a pidfd, or an eventfd
// written by a waiter thread) and an eventfd written on cancellation; one
// ppoll over them with the deadline as its time-out is the whole wait.
//
// Reaping comes last. The leader stays a zombie until after the final kill,
// so its process id, which is also the group id, cannot be reused by a
// stranger while we still send signals to it.

#include "tools/child_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/cancel_fd.h"
#include "base/files.h"
#include "tools/child_guard.h"

namespace zelko::tools {
namespace {

#if defined(__mips__) || defined(__sparc__) || defined(__alpha__)
#error "rt_sigaction's structure differs on this architecture"
#endif

// rt_sigaction's own argument layout (not glibc's struct sigaction).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

constexpr int kMaxSignal = 64;

// Steps of the child that can fail; the child reports which one, and errno.
enum ChildStep : int {
  kNoStep = 0,
  kDeathSignal,
  kOrphaned,
  kSetpgid,
  kDup,
  kChdir,
  kDropTracing,
  kConfine,
  kExec,
};

// Everything the child needs, prepared before the clone. The child shares our
// memory until it execs, so it may not allocate, lock or touch anything that
// another of our threads might be changing: it reads this record, makes
// system calls and writes the two result fields.
struct ChildArgs {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  ChildConfinement confinement;
  int stdin_fd = -1;  // both above 2, so dup3 onto 0..2 never meets itself
  int out_fd = -1;
  unsigned max_fd = 0;  // close loop bound where close_range is missing
  pid_t parent = 0;     // our process id, to see whether we died meanwhile
  int guard_fd = -1;    // the child guard's socket (child_guard.h), or -1
  int failed_step = kNoStep;
  int err = 0;
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void childFail(ChildArgs* a,
                                                                                 int step) {
  a->err = errno;
  a->failed_step = step;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Runs in the child on a borrowed stack. Only raw system calls: no sanitizer
// hooks, no locks, no allocation.
__attribute__((no_sanitize("address", "undefined"), noinline)) int childMain(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  // Default actions for every signal before anything can be delivered: a
  // handler of ours must never run here, in our memory, and an ignored signal
  // (SIGPIPE) would otherwise stay ignored in the command.
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  // Killed with us, whichever way we end. Should we have died before this
  // took effect, the child has a new parent already: it stops here.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) childFail(a, kDeathSignal);
  if (::syscall(SYS_getppid) != a->parent) childFail(a, kOrphaned);
  if (::syscall(SYS_setpgid, 0, 0) != 0) childFail(a, kSetpgid);
  // The guard kills the group should we die while it runs; registered
  // before exec, so nothing the command starts is ever out of its reach.
  if (a->guard_fd >= 0) {
    const int32_t pid = static_cast<int32_t>(::syscall(SYS_getpid));
    ::syscall(SYS_sendto, a->guard_fd, &pid, sizeof pid, MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0);
  }
  if (::syscall(SYS_dup3, a->stdin_fd, 0, 0) < 0 || ::syscall(SYS_dup3, a->out_fd, 1, 0) < 0 ||
      ::syscall(SYS_dup3, a->out_fd, 2, 0) < 0) {
    childFail(a, kDup);
  }
  if (::syscall(SYS_chdir, a->dir) != 0) childFail(a, kChdir);
  // The command's privileges are settled before the descriptors are closed,
  // which would close the ruleset too, and with the signals still blocked.
  if (dropTracingCapability() != 0) childFail(a, kDropTracing);
  if (confineChild(a->confinement) != 0) childFail(a, kConfine);
  // Nothing of ours but 0, 1 and 2 reaches the command, even a descriptor some
  // library opened without O_CLOEXEC on another thread.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (unsigned fd = 3; fd <= a->max_fd; ++fd) ::syscall(SYS_close, fd);
  }
  const uint64_t empty_mask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof empty_mask);
  ::syscall(SYS_execve, a->program, a->argv, a->envp);
  childFail(a, kExec);
}

Error childStepError(const ChildArgs& a, const ChildLaunch& launch) {
  switch (a.failed_step) {
    case kDeathSignal:
      return Error::fromErrno(a.err, "prctl");
    case kOrphaned:
      return Error("fork/exec: the parent process ended");
    case kSetpgid:
      return Error::fromErrno(a.err, "setpgid");
    case kDup:
      return Error::fromErrno(a.err, "dup2");
    case kChdir:
      return Error::fromErrno(a.err, "chdir", launch.dir);
    case kDropTracing:
      return Error::fromErrno(a.err, "drop CAP_SYS_PTRACE");
    case kConfine:
      return Error::fromErrno(a.err, "exec confinement");
    default:
      return Error::fromErrno(a.err, "fork/exec", launch.program);
  }
}

// Moves `fd` above 2 (close-on-exec), so that the child's dup3 onto 0, 1 and 2
// never closes a descriptor it still needs. Only matters when zelko itself was
// started with 0, 1 or 2 closed.
Result<UniqueFd> aboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(Error::fromErrno(errno, "fcntl"));
  return UniqueFd(moved);
}

unsigned maxFdBound() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1U << 16;
  return static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1U << 20));
}

// Blocks every signal, glibc's internal ones included, in the calling thread
// for the life of the object: no handler may run in the child, which starts
// with this mask and keeps it until just before exec.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    const uint64_t all = ~uint64_t{0};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_, sizeof all);
  }
  ~AllSignalsBlocked() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_, nullptr, sizeof old_); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  uint64_t old_ = 0;
};

// A started child that has not been reaped yet. Killing is only ever done
// through this object, before reap(), so a signal can only reach our own
// process or group. The destructor kills and reaps whatever is left.
class StartedChild {
 public:
  explicit StartedChild(pid_t pid) : pid_(pid) {}
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  ~StartedChild() {
    if (!reaped_) {
      killGroup();
      (void)reap();
    }
  }

  pid_t pid() const { return pid_; }

  // SIGKILL to the whole group; to the leader alone should that fail.
  void killGroup() const {
    if (reaped_) return;
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  }

  // Waits for the leader and returns its wait status. The guard forgets the
  // group first, while the leader's id is still taken.
  Result<int> reap() {
    reaped_ = true;
    dropGuardedGroup(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return fail(Error::fromErrno(errno, "wait"));
    }
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. Under the race detector `::clone` is its wrapper,
// which runs the detector's after-fork bookkeeping in the child: with
// CLONE_VM that bookkeeping rewrites this process's own detector state, and
// every later report is noise. Elsewhere the two are the same function.
CloneFunction libcClone() {
#if defined(__SANITIZE_THREAD__)
  static const CloneFunction real = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* found = libc ? ::dlsym(libc, "clone") : nullptr;
    return found ? reinterpret_cast<CloneFunction>(found) : &::clone;
  }();
  return real;
#else
  return &::clone;
#endif
}

Result<std::unique_ptr<StartedChild>> startChild(ChildArgs& args, const ChildLaunch& launch) {
  // The child runs on this stack while this thread waits (CLONE_VFORK), and
  // needs very little of it: a few system calls.
  alignas(64) char stack[32 * 1024];
  // Resolve the syscall() entry in this thread first, so the child never runs
  // the dynamic linker's lazy binding on its small stack.
  ::syscall(SYS_getpid);
  pid_t pid;
  int clone_err = 0;
  {
    AllSignalsBlocked blocked;
    pid = libcClone()(childMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    if (pid < 0) clone_err = errno;
  }
  if (pid < 0) return fail(Error::fromErrno(clone_err, "fork/exec", launch.program));
  auto child = std::make_unique<StartedChild>(pid);
  if (args.failed_step != kNoStep) {
    (void)child->reap();
    return fail(childStepError(args, launch));
  }
  return child;
}

enum class ReadResult { kData, kEmpty, kEnd };

// Output held up to a bound; the rest is read and dropped.
class OutputBuffer {
 public:
  explicit OutputBuffer(size_t max) : max_(max) { data_.reserve(std::min<size_t>(max, 1 << 16)); }

  ReadResult readFrom(int fd) {
    char discard[16384];
    char* dst = discard;
    size_t room = sizeof discard;
    const size_t held = data_.size();
    if (held < max_) {
      data_.resize(max_);
      dst = data_.data() + held;
      room = max_ - held;
    }
    ssize_t n;
    do {
      n = ::read(fd, dst, room);
    } while (n < 0 && errno == EINTR);
    const int err = n < 0 ? errno : 0;
    if (held < max_) data_.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) return ReadResult::kData;
    // Anything but "nothing yet" (end of file, or an error) ends the reading.
    return err == EAGAIN ? ReadResult::kEmpty : ReadResult::kEnd;
  }

  bool full() const { return data_.size() >= max_; }
  std::string take() { return std::move(data_); }

 private:
  size_t max_;
  std::string data_;
};

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, so the call is made directly.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

struct timespec* timeLeft(Context::TimePoint deadline, struct timespec* ts) {
  if (deadline == Context::TimePoint::max()) return nullptr;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::nanoseconds::zero();
  ts->tv_sec = static_cast<time_t>(left.count() / 1000000000);
  ts->tv_nsec = static_cast<long>(left.count() % 1000000000);
  return ts;
}

// The descriptors of one run: the pipe, standard input for the child, and an
// eventfd that a cancellation writes to.
struct ChildFds {
  UniqueFd read_end;   // ours; non-blocking
  UniqueFd write_end;  // the child's standard output and error
  UniqueFd null_in;    // the child's standard input
  UniqueFd cancel;
};

Result<ChildFds> openChildFds() {
  ChildFds fds;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, "pipe"));
  fds.read_end = UniqueFd(ends[0]);
  ZELKO_ASSIGN_OR_RETURN(fds.write_end, aboveStdio(UniqueFd(ends[1])));
  if (::fcntl(fds.read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail(Error::fromErrno(errno, "fcntl"));
  }
  ZELKO_ASSIGN_OR_RETURN(UniqueFd null_in, openFile("/dev/null", O_RDONLY));
  ZELKO_ASSIGN_OR_RETURN(fds.null_in, aboveStdio(std::move(null_in)));
  fds.cancel = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fds.cancel) return fail(Error::fromErrno(errno, "eventfd"));
  return fds;
}

std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Becomes readable when the child has exited; the child is not reaped.
struct ExitWatch {
  UniqueFd fd;
  std::jthread waiter;  // only without a pidfd
};

Result<ExitWatch> watchExit(pid_t pid, bool use_pidfd) {
  ExitWatch watch;
  if (use_pidfd) watch.fd = UniqueFd(openPidfd(pid));
  if (watch.fd) return watch;
  // Without a pidfd a thread waits for the exit, leaving the child a zombie
  // (WNOWAIT), and says so through an eventfd.
  watch.fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!watch.fd) return fail(Error::fromErrno(errno, "eventfd"));
  watch.waiter = std::jthread([pid, fd = watch.fd.get()] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    signalEventfd(fd);
  });
  return watch;
}

// Whether `ctx` ended because its deadline passed rather than by cancel().
bool pastDeadline(const Context& ctx) {
  std::optional<Error> err = ctx.err();
  return err && err->is(ErrorKind::kDeadlineExceeded);
}

// One ppoll over the pipe, the exit descriptor and the cancellation eventfd.
class ChildWait {
 public:
  ChildWait(int read_fd, int exit_fd, int cancel_fd)
      : fds_{{read_fd, POLLIN, 0}, {exit_fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}} {}

  // Reads the pipe until the child exits. At the deadline (out.timed_out) or
  // on cancellation of `ctx` (out.cancelled) it kills the group and goes on
  // until the exit; a failed poll kills the group too and ends the wait
  // (out.error).
  void untilExit(const Context& ctx, StartedChild& child, Context::TimePoint deadline,
                 OutputBuffer& buffer, ChildOutcome& out) {
    bool exited = false;
    while (!exited) {
      struct timespec ts {};
      const bool killed = out.timed_out || out.cancelled;
      struct timespec* wait = killed ? nullptr : timeLeft(deadline, &ts);
      if (wait != nullptr && wait->tv_sec == 0 && wait->tv_nsec == 0) {
        kill(child, out.timed_out);
        continue;
      }
      if (::ppoll(fds_, 3, wait, nullptr) < 0) {
        if (errno == EINTR) continue;
        out.error = Error::fromErrno(errno, "poll");
        child.killGroup();
        return;
      }
      if (fds_[0].revents != 0 && buffer.readFrom(fds_[0].fd) == ReadResult::kEnd) {
        fds_[0].fd = -1;
      }
      if (fds_[1].revents != 0) exited = true;
      // A context is also cancelled when its own deadline is noticed to
      // have passed: that is a time-out, not a stop by the operator.
      if (fds_[2].revents != 0) kill(child, pastDeadline(ctx) ? out.timed_out : out.cancelled);
    }
  }

  // What was written before the exit is still in the pipe; take it without
  // waiting for an end of file that a process outside the group may withhold.
  void drain(OutputBuffer& buffer) {
    if (fds_[0].fd < 0) return;
    while (!buffer.full() && buffer.readFrom(fds_[0].fd) == ReadResult::kData) {
    }
  }

 private:
  // Kills the group once, noting why in `why`.
  void kill(StartedChild& child, bool& why) {
    child.killGroup();
    why = true;
    fds_[2].fd = -1;
  }

  pollfd fds_[3];
};

}  // namespace

std::optional<Error> exitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = "signal: ";
    if (const char* descr = ::sigdescr_np(sig)) {
      for (const char* c = descr; *c != '\0'; ++c) {
        text.push_back(*c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c);
      }
    } else {
      text += fmt::format("signal {}", sig);
    }
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error(fmt::format("wait: unexpected status {}", status));
}

ChildOutcome runChild(const Context& ctx, const ChildLaunch& launch, const RunLimits& limits) {
  ChildOutcome out;
  if (ctx.cancelled()) {
    (pastDeadline(ctx) ? out.timed_out : out.cancelled) = true;
    return out;
  }
  auto fds = openChildFds();
  if (!fds) {
    out.error = fds.error();
    return out;
  }
  std::vector<char*> argv = pointersTo(launch.args), envp = pointersTo(launch.env);
  ChildArgs args;
  args.program = launch.program.c_str();
  args.argv = argv.data();
  args.envp = envp.data();
  args.dir = launch.dir.c_str();
  args.confinement = launch.confinement;
  args.stdin_fd = fds->null_in.get();
  args.out_fd = fds->write_end.get();
  args.max_fd = maxFdBound();
  args.parent = ::getpid();
  args.guard_fd = childGuardFd();
  auto started = startChild(args, launch);
  // Our copy of the write end goes now: the pipe then ends as soon as the
  // last process holding it exits.
  fds->write_end.reset();
  fds->null_in.reset();
  if (!started) {
    out.error = started.error();
    return out;
  }
  StartedChild& child = **started;
  out.started = true;
  auto exit_watch = watchExit(child.pid(), limits.use_pidfd);
  if (!exit_watch) {
    out.error = exit_watch.error();
    return out;  // ~StartedChild kills and reaps
  }

  Context::TimePoint deadline = limits.deadline;
  if (auto ctx_deadline = ctx.deadline()) deadline = std::min(deadline, *ctx_deadline);
  OutputBuffer buffer(limits.max_output);
  ChildWait wait(fds->read_end.get(), exit_watch->fd.get(), fds->cancel.get());
  {
    Context::Callback on_cancel = ctx.onCancel([fd = fds->cancel.get()] { signalEventfd(fd); });
    wait.untilExit(ctx, child, deadline, buffer, out);
  }
  // Background processes the command left in its group end with it.
  child.killGroup();
  wait.drain(buffer);
  fds->read_end.reset();
  if (exit_watch->waiter.joinable()) exit_watch->waiter.join();
  auto status = child.reap();
  if (!out.timed_out && !out.cancelled && !out.error) {
    out.error = status ? exitStatusError(*status) : std::optional<Error>(status.error());
  }
  out.output = buffer.take();
  return out;
}

}  // namespace zelko::tools
