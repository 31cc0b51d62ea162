#include "base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace zelko {
namespace {

// Blocks the signals, starts a canceller and sends `sig` to the process twice.
// Exits 0 when the first signal cancelled the context and neither killed the
// process.
[[noreturn]] void cancelBySignal(int sig) {
  blockTerminationSignals();
  Context ctx;
  {
    SignalCanceller canceller(ctx);
    ::kill(::getpid(), sig);
    // wait_for answers false as soon as the context is cancelled.
    if (ctx.wait_for(std::chrono::seconds(10))) std::_Exit(3);
    if (!ctx.err() || ctx.err()->message() != "context canceled") std::_Exit(4);
    ::kill(::getpid(), sig);
  }
  std::_Exit(0);
}

// Each case runs in a forked child that has only the test's thread, as at the
// start of main().
TEST(SignalCancellerDeathTest, TerminationSignalsCancelTheContextInsteadOfKilling) {
  EXPECT_EXIT(cancelBySignal(SIGTERM), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(cancelBySignal(SIGINT), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelko
