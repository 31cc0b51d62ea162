// The termination signals are blocked and read from a signalfd by one thread,
// which turns them into cancellation. An eventfd beside it lets the
// destructor end that thread at once, without a polling interval. The mask is
// never restored: once a command has taken the signals over, they stay its
// until the process exits.

#include "base/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zelko {
namespace {

// Reads every pending signal; each one cancels (again).
void takeSignals(int signal_fd, const Context& ctx) {
  signalfd_siginfo info;
  while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ctx.cancel();
}

// Waits for signals until the stop descriptor is written.
void waitForSignals(int signal_fd, int stop_fd, const Context& ctx) {
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) takeSignals(signal_fd, ctx);
  }
}

}  // namespace

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

void ignoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

Result<std::unique_ptr<SignalCanceller>> SignalCanceller::New(Context ctx) {
  const sigset_t set = terminationSignals();
  sigset_t saved;
  // Blocked before the signalfd exists, so no signal slips through between.
  pthread_sigmask(SIG_BLOCK, &set, &saved);
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  const int stop_fd = signal_fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int err = errno;
    if (signal_fd >= 0) ::close(signal_fd);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return fail(Error::fromErrno(err, "watch termination signals"));
  }
  return std::unique_ptr<SignalCanceller>(new SignalCanceller(signal_fd, stop_fd, std::move(ctx)));
}

SignalCanceller::SignalCanceller(int signal_fd, int stop_fd, Context ctx)
    : signal_fd_(signal_fd),
      stop_fd_(stop_fd),
      ctx_(std::move(ctx)),
      thread_([signal_fd, stop_fd, ctx = ctx_] { waitForSignals(signal_fd, stop_fd, ctx); }) {}

SignalCanceller::~SignalCanceller() {
  const uint64_t one = 1;
  while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  // What came meanwhile still counts as a stop.
  takeSignals(signal_fd_, ctx_);
  ::close(signal_fd_);
  ::close(stop_fd_);
  // The mask stays as it is. Restoring it would let a signal that is already
  // pending, or one more from a repeated stop, end the process with 128 plus
  // the signal's number right after it has finished cleanly.
}

}  // namespace zelko
