#pragma once

// Captures what the process writes to standard error (the process logger's
// lines) while a function runs. Not thread-safe: standard error is the
// process's, so no other test may write to it meanwhile.

#include <functional>
#include <string>

namespace zelko::testing {

// Runs `fn` with file descriptor 2 sent to a temporary file and returns what
// was written there. Standard error is restored afterwards.
std::string captureStderr(const std::function<void()>& fn);

}  // namespace zelko::testing
