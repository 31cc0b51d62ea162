#pragma once

// The process holds API keys and the bot token in its environment and memory.
// Every command the agent runs is our child and runs as our user, so without
// this step `cat /proc/$PPID/environ` would print them. Long-running commands
// (chat, run) call makeNonDumpable() before they start anything.

#include "base/error.h"

namespace zelko {

// Marks the process non-dumpable (PR_SET_DUMPABLE 0): no core file is written,
// and processes of the same user can no longer attach to it or read its
// /proc/PID/environ, /proc/PID/mem and the like. A process with CAP_SYS_PTRACE
// (a command run by root, for one) still can: this protects an unprivileged
// operator, not a root one. Fails only when the kernel refuses the call.
Status makeNonDumpable();

// Whether the process is currently dumpable (PR_GET_DUMPABLE).
bool isDumpable();

}  // namespace zelko
