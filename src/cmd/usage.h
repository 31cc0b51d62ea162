#pragma once

#include <cstdio>
#include <string>

namespace zelko::cmd {

// The mascot and the command summary, as printed by `zelko help`.
std::string usageText();
// Writes usageText() to `out` (standard output is flushed, and checked, by
// the dispatcher when the command returns).
void printUsage(std::FILE* out);

}  // namespace zelko::cmd
