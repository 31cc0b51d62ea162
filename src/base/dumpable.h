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
// still can, and root reads /proc/PID/environ with CAP_SYS_ADMIN or
// CAP_PERFMON too; that is why commands run without CAP_SYS_PTRACE
// (tools/confinement.h) and the start-up environment holds no credential
// (base/environ_scrub.h). Fails only when the kernel refuses the call.
Status makeNonDumpable();

// Whether the process is currently dumpable (PR_GET_DUMPABLE).
bool isDumpable();

}  // namespace zelko
