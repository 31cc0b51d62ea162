#pragma once

// One child process, run to its end: started in a process group of its own
// with an explicit environment and working directory, standard input from the
// null device, standard output and standard error on one pipe, a deadline,
// cancellation through a Context, and the whole group killed at the end in
// every case. Whatever the child does (print forever, leave a background
// process holding the pipe, ignore signals, exit at once) the call returns by
// the deadline plus the time the kernel takes to kill the group.
//
// The child is created with clone(CLONE_VM | CLONE_VFORK), like posix_spawn,
// and runs a short function that makes only system calls, with every input
// (argument and environment arrays, directory, descriptors) prepared by the
// parent before the clone. Kernel-enforced confinement (confinement.h) is one
// of its steps, under the same rule.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/confinement.h"

namespace zelko::tools {

// What to start: the program, its arguments and environment, where, and how
// it confines itself.
struct ChildLaunch {
  std::string program;            // absolute path, run as given (no PATH search)
  std::vector<std::string> args;  // the whole argument vector, args[0] included
  std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
  std::string dir;                // working directory
  // Applied by the child just before exec; the ruleset must stay open until
  // runChild returns (a ConfinementLease does that).
  ChildConfinement confinement;
};

struct RunLimits {
  // The child is killed when this passes, or when the context is cancelled or
  // its deadline passes, whichever comes first.
  Context::TimePoint deadline = Context::TimePoint::max();
  // Output bytes held; everything after them is read and dropped, so the child
  // never blocks on a full pipe.
  size_t max_output = 8193;
  // Watch the child's exit through a pidfd (Linux 5.3+). False uses a waiter
  // thread, which is also what happens when pidfd_open fails.
  bool use_pidfd = true;
};

struct ChildOutcome {
  std::string output;  // at most max_output bytes, in the order written
  // Killed because the deadline passed (the limit's or the context's).
  bool timed_out = false;
  // Killed because the context was cancelled (the operator stopped the
  // turn), or not started at all because it already was.
  bool cancelled = false;
  bool started = false;  // false when nothing was run
  // Set when the child could not be started ("chdir DIR: no such file or
  // directory", "drop CAP_SYS_PTRACE: ...", "exec confinement: ...",
  // "fork/exec PROG: ...", "pipe: ...") or, when it was not killed by us,
  // when it did not exit with status 0 ("exit status 3", "signal: killed",
  // "signal: aborted (core dumped)").
  std::optional<Error> error;
};

// Runs the child to its end. When the context is already cancelled nothing is
// started and the outcome is cancelled (timed out when it was the context's
// deadline that passed). The child's descriptors are 0, 1 and 2
// only; its signal mask is empty and every signal has its default action.
// Thread-safe: any number of children may run at once from different threads.
ChildOutcome runChild(const Context& ctx, const ChildLaunch& launch, const RunLimits& limits);

// The text for a wait status: nullopt for exit status 0, else "exit status N"
// or "signal: NAME" with the signal's lower-case description ("killed",
// "segmentation fault"; "signal N" when it has none) and " (core dumped)".
std::optional<Error> exitStatusError(int wait_status);

}  // namespace zelko::tools
