#pragma once

// SIGINT and SIGTERM keep their default effect in every command: a command
// that only reads and prints ends at Ctrl-C. A command that runs long (a chat
// session, the channel daemon) installs a SignalCanceller while it runs, and
// the signals then cancel one Context instead of ending the process, so that
// work in progress can finish cleanly.
//
//   Context root;
//   ZELKO_ASSIGN_OR_RETURN(auto canceller, SignalCanceller::New(root));
//   ... run until root is cancelled ...
//   // canceller goes out of scope: the signals end the process again.

#include <signal.h>

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace zelko {

class SignalCanceller {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (threads it starts later
  // inherit the mask) and starts a thread that cancels `ctx` at each of them;
  // a second signal cancels again and never ends the process. Install it on
  // the main thread before the command starts any other thread: a thread
  // already running with the signals unblocked would take one and the
  // process would end. Fails only when the kernel refuses the descriptors
  // (the signals are then left as they were).
  static Result<std::unique_ptr<SignalCanceller>> New(Context ctx);

  // Stops and joins the waiting thread, then restores the calling thread's
  // previous signal mask; destroy it on the thread that created it. A signal
  // that arrives after that has its default effect again.
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

 private:
  SignalCanceller(sigset_t saved_mask, int signal_fd, int stop_fd, Context ctx);

  sigset_t saved_mask_;
  int signal_fd_;  // reads the blocked signals
  int stop_fd_;    // an eventfd written by the destructor to end the thread
  Context ctx_;
  std::jthread thread_;
};

}  // namespace zelko
