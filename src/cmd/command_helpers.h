#pragma once

// Helpers shared by the commands.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/signals.h"
#include "config/config.h"

namespace zelko::cmd {

// Loads the configuration; on any error prints "config error: ..." and the
// hint line on standard error and ends the process with status 1. Prints each
// schema notice as "config notice: ..." on standard error.
config::Config mustLoad();

// Readies the process to run the agent for long (`chat`, `run`): a peer or
// pipe that closes makes its write fail instead of killing the process in the
// middle of a turn's records; the process becomes non-dumpable, because the
// commands the model runs are its children and must not read the API keys or
// the bot token through /proc; the child guard starts, so that no command
// outlives the process however it ends (tools/child_guard.h); and the
// termination signals cancel `ctx` instead of ending the process, from now
// until it exits. Call on the main thread before anything starts a thread.
// A failure is fatal.
std::unique_ptr<SignalCanceller> guardAgentProcess(const Context& ctx);

// The model of the selected provider (shared with the modules that price it).
using config::modelName;

}  // namespace zelko::cmd
