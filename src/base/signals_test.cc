#include "base/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace zelko {
namespace {

bool blocked(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// Installs a canceller and sends `sig` to the process twice. Exits 0 when the
// first signal cancelled the context and neither ended the process.
[[noreturn]] void cancelBySignal(int sig) {
  Context ctx;
  {
    auto canceller = SignalCanceller::New(ctx);
    if (!canceller) std::_Exit(2);
    ::kill(::getpid(), sig);
    // wait_for answers false as soon as the context is cancelled.
    if (ctx.wait_for(std::chrono::seconds(10))) std::_Exit(3);
    if (!ctx.err() || ctx.err()->message() != "context canceled") std::_Exit(4);
    ::kill(::getpid(), sig);
  }
  std::_Exit(0);
}

// Installs and removes a canceller, then sends `sig`: the default effect
// (the end of the process) must be back.
[[noreturn]] void signalAfterRelease(int sig) {
  {
    auto canceller = SignalCanceller::New(Context());
    if (!canceller) std::_Exit(2);
    if (!blocked(sig)) std::_Exit(3);
  }
  if (blocked(sig)) std::_Exit(4);
  ::kill(::getpid(), sig);
  std::_Exit(0);
}

// Each case runs in a forked child that has only the test's thread, as at the
// start of main().
TEST(SignalCancellerDeathTest, TerminationSignalsCancelTheContextInsteadOfKilling) {
  EXPECT_EXIT(cancelBySignal(SIGTERM), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(cancelBySignal(SIGINT), ::testing::ExitedWithCode(0), "");
}

TEST(SignalCancellerDeathTest, SignalsEndTheProcessAgainOnceTheCancellerIsGone) {
  EXPECT_EXIT(signalAfterRelease(SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(signalAfterRelease(SIGINT), ::testing::KilledBySignal(SIGINT), "");
}

TEST(SignalCancellerTest, RestoresTheMaskItFound) {
  // SIGTERM blocked by the caller beforehand stays blocked after release.
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &saved);
  {
    auto canceller = SignalCanceller::New(Context());
    ASSERT_TRUE(canceller) << canceller.error().message();
    EXPECT_TRUE(blocked(SIGINT));
  }
  EXPECT_TRUE(blocked(SIGTERM));
  EXPECT_FALSE(blocked(SIGINT));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace
}  // namespace zelko
