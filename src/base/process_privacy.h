#pragma once

// Keeps this process's memory and environment away from the other processes
// of its user. The shell commands zelko runs for the model have that same
// user, and a cleaned environment alone does not stop them from reading
// /proc/<zelko>/environ, where the API keys and the bot token still are.

#include "base/error.h"

namespace zelko {

// Marks the process not dumpable: /proc/<pid>/environ, mem and the like
// become root's, ptrace by the same user is refused, and no core file is
// written (it would hold the credentials too). Programs it starts regain the
// normal setting when they execute, so the commands themselves are
// unaffected. Fails only if the kernel refuses the request.
Status denySameUserInspection();

}  // namespace zelko
