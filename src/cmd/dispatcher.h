#pragma once

// Picks the command by the first argument (exact, case-sensitive) and runs it
// with the remaining arguments. A missing or unknown word prints the usage on
// standard error and gives status 2. A command whose standard output could
// not be written ends with one error line and status 1 (finishOutput).

namespace zelko::cmd {

int Dispatch(int argc, char** argv);

}  // namespace zelko::cmd
