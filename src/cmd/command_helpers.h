#pragma once

// Helpers shared by the commands.

#include <string>

#include "config/config.h"

namespace zelko::cmd {

// Loads the configuration; on any error prints "config error: ..." and the
// hint line on standard error and ends the process with status 1. Prints each
// schema notice as "config notice: ..." on standard error.
config::Config mustLoad();

// The model of the selected provider (shared with the modules that price it).
using config::modelName;

}  // namespace zelko::cmd
