#pragma once

// The termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) keep their
// default effect in every command: a command that only reads and prints ends
// at Ctrl-C. A command that runs long (a chat session, the channel daemon)
// installs a SignalCanceller, and from then on the signals cancel one Context
// instead of ending the process, so that work in progress can finish cleanly
// and the process ends with the status it chose.
//
//   Context root;
//   ZELKO_ASSIGN_OR_RETURN(auto canceller, SignalCanceller::New(root));
//   ... run until root is cancelled ...
//   // canceller goes out of scope; the signals stay blocked until exit.

#include <signal.h>

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace zelko {

// The signals a SignalCanceller takes: SIGINT (Ctrl-C), SIGTERM (a service
// manager's stop), SIGHUP (the terminal or SSH connection went away) and
// SIGQUIT (Ctrl-\). Each means "stop"; none may leave a command the agent
// started running unsupervised.
sigset_t terminationSignals();

class SignalCanceller {
 public:
  // Blocks the termination signals in the calling thread (threads it starts
  // later inherit the mask) and starts a thread that cancels `ctx` at each of
  // them; every further signal cancels again and never ends the process.
  // Install it on the main thread before the command starts any other
  // thread: a thread already running with the signals unblocked would take
  // one and the process would end. Fails only when the kernel refuses the
  // descriptors (the signals are then left as they were).
  static Result<std::unique_ptr<SignalCanceller>> New(Context ctx);

  // Stops and joins the waiting thread; destroy it on the thread that created
  // it. The signals stay blocked in that thread: the command is finishing,
  // and a signal that comes now (the second Ctrl-C of an impatient operator,
  // a service manager repeating its stop) stays pending until the process
  // exits instead of ending it with a status of its own.
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

 private:
  SignalCanceller(int signal_fd, int stop_fd, Context ctx);

  int signal_fd_;  // reads the blocked signals
  int stop_fd_;    // an eventfd written by the destructor to end the thread
  Context ctx_;
  std::jthread thread_;
};

// Makes a write past the file-size limit (RLIMIT_FSIZE) fail with EFBIG
// instead of killing the process with SIGXFSZ in the middle of a line; every
// writer already handles a failed write. Children get the default back
// before they run anything (child_process.cc resets every disposition).
void ignoreFileSizeSignal();

}  // namespace zelko
