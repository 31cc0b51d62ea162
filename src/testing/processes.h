#pragma once

// Test-only: looks for processes by their command line in /proc, and waits on
// conditions with a deadline, for tests of what outlives (or must not
// outlive) a process: a command left running after zelko was killed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zelko::testing {

// The processes whose argument vector is exactly `argv` (as /proc/PID/cmdline
// shows it), zombies left out.
std::vector<pid_t> processesRunning(const std::vector<std::string>& argv);

// Calls `done` until it answers true or `limit` has passed; the answer of the
// last call. Between calls it yields the processor briefly.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sends SIGKILL to every process of processesRunning(argv), so that a failed
// test leaves nothing behind.
void killAll(const std::vector<std::string>& argv);

}  // namespace zelko::testing
