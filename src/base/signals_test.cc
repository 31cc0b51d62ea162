#include "base/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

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

// Installs and removes a canceller, then sends `sig`: the process must go on
// and end with the status it chooses, never be ended by a late signal.
[[noreturn]] void signalAfterRelease(int sig) {
  Context ctx;
  {
    auto canceller = SignalCanceller::New(ctx);
    if (!canceller) std::_Exit(2);
    if (!blocked(sig)) std::_Exit(3);
  }
  if (!blocked(sig)) std::_Exit(4);
  ::kill(::getpid(), sig);
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, sig) != 1) std::_Exit(5);
  std::_Exit(0);
}

// Each case runs in a forked child that has only the test's thread, as at the
// start of main().
TEST(SignalCancellerDeathTest, TerminationSignalsCancelTheContextInsteadOfKilling) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    EXPECT_EXIT(cancelBySignal(sig), ::testing::ExitedWithCode(0), "");
  }
}

TEST(SignalCancellerDeathTest, SignalsAfterTheCancellerIsGoneNeverEndTheProcess) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    EXPECT_EXIT(signalAfterRelease(sig), ::testing::ExitedWithCode(0), "");
  }
}

TEST(SignalCancellerTest, KeepsWhatTheCallerBlockedAndAddsTheTerminationSignals) {
  sigset_t usr1, saved;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &saved);
  {
    auto canceller = SignalCanceller::New(Context());
    ASSERT_TRUE(canceller) << canceller.error().message();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_TRUE(blocked(sig)) << sig;
  }
  EXPECT_TRUE(blocked(SIGUSR1));
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_TRUE(blocked(sig)) << sig;
  EXPECT_FALSE(blocked(SIGUSR2));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace
}  // namespace zelko
