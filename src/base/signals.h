#pragma once

// SIGINT and SIGTERM become cancellation of a Context instead of killing the
// process. main() blocks both before any thread starts (threads inherit the
// mask); a long-running command then starts a SignalCanceller, whose thread
// waits for the signals. A second signal only cancels again.

#include <thread>

#include "base/context.h"

namespace zelko {

// Blocks SIGINT and SIGTERM in the calling thread; call first thing in main().
void blockTerminationSignals();

class SignalCanceller {
 public:
  explicit SignalCanceller(Context ctx);
  ~SignalCanceller();  // stops and joins the waiting thread
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace zelko
