#pragma once

// Standard output of the commands, in one place. Text that comes from a log
// (a model's reply, a tool's output, a session's name) goes through
// printLogText: on a terminal its control characters are shown as visible
// escapes, so that a log cannot clear the operator's screen, rewrite what is
// shown or set the clipboard; to a pipe or a file the bytes pass unchanged.
// finishOutput, run by the dispatcher after every command, makes a failed
// write to standard output a failure of the command.

#include <string_view>

namespace zelko::cmd {

// Writes `text` to standard output (through stdio's buffer), escaping
// control characters when standard output is a terminal.
void printLogText(std::string_view text);

// Whether a write to standard output has failed; long output can stop early.
bool stdoutFailed();

// Flushes standard output, noting why when that fails.
void flushOutput();

// Flushes standard output. When that, or any write before it, failed: logs
// "write standard output: REASON" and gives 1; otherwise gives `status`.
int finishOutput(int status);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null, read-only, where
// they are not), so that no file the program opens later takes their place:
// a closed standard output must make writes fail, not land in a log file.
void reserveStandardDescriptors();

}  // namespace zelko::cmd
