// Termination signals are blocked in every thread and collected by one
// thread with sigtimedwait, which turns them into cancellation. The short
// time-out lets the thread notice that it should stop.

#include "base/signals.h"

#include <pthread.h>
#include <signal.h>

namespace zelko {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalCanceller::SignalCanceller(Context ctx)
    : thread_([ctx = std::move(ctx)](std::stop_token stop) {
        sigset_t set = terminationSignals();
        const timespec tick{0, 100'000'000};
        while (!stop.stop_requested()) {
          if (sigtimedwait(&set, nullptr, &tick) > 0) ctx.cancel();
        }
      }) {}

SignalCanceller::~SignalCanceller() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace zelko
