#pragma once

// No command outlives zelko, even when zelko is killed outright (SIGKILL, the
// out-of-memory killer), which no handler of ours ever sees. Two kernel
// mechanisms cover it:
//
// - Each command's shell asks for SIGKILL when its parent dies
//   (PR_SET_PDEATHSIG, see runChild). The kernel sends it when the thread
//   that started the shell ends; runChild waits for the shell on that
//   thread, so the thread only ends early when the whole process dies.
// - That signal reaches the shell alone, not what the shell started
//   ("sleep 300; echo", "make & wait"). A guard process, forked once when the
//   agent starts, is told the process group of every command while it runs.
//   When zelko dies, the kernel closes zelko's end of the socket between
//   them; the guard sees the end of the stream, kills every group still
//   registered, and exits.
//
// The guard blocks every signal it can and leaves zelko's session, so a
// Ctrl-C, a closed terminal, a service manager's SIGTERM to the whole unit or
// a SIGKILL to zelko's process group does not take it along before it has
// done its job. A command that leaves its process group (setsid) is out of
// reach, as it is when zelko kills the group itself.

#include <sys/types.h>

#include "base/error.h"

namespace zelko::tools {

// Starts the guard for this process. Call at most once, while the process
// has a single thread: the guard is a fork of it. From then on runChild
// registers the process group of each command with it. Errors: the socket
// pair or the fork failing; commands then still get the parent-death signal.
Status startChildGuard();

// The descriptor registrations are sent on, or -1 when no guard runs. It is
// non-blocking and close-on-exec; a send that fails is dropped (the
// parent-death signal still covers the shell).
int childGuardFd();

// Tells the guard that the process group `pgid` is no longer ours to kill.
// Call before the group's leader is reaped, while its id cannot be reused.
void dropGuardedGroup(pid_t pgid);

}  // namespace zelko::tools
