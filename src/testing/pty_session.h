#pragma once

// Runs a program on a real pseudo-terminal, for tests of terminal behaviour
// (prompts, approval questions, type-ahead, signals while waiting for input).
// Every wait has a deadline, so a hung program fails the test instead of
// hanging it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelko::testing {

class PtySession {
 public:
  // Starts argv[0] (a path) with exactly `env` (PATH added when missing) on a
  // new pseudo-terminal as its standard input, output and error.
  PtySession(const std::vector<std::string>& argv, std::map<std::string, std::string> env);
  ~PtySession();  // kills the program if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Waits until the output so far contains `text`; false after `timeout`.
  bool waitFor(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the program has written so far (terminal line endings "\r\n").
  const std::string& output() const { return out_; }
  // Types `text` (the terminal's line discipline applies: "\n" ends a line).
  void type(std::string_view text);
  // Sends end of input (Ctrl-D at the start of a line).
  void endInput();
  void signal(int sig);
  // Waits for the program to end and returns its exit status (128 + signal
  // when killed); -1 after `timeout`. Reads the remaining output meanwhile.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  // Reads what is available within `timeout`; false when the terminal closed.
  bool pump(std::chrono::milliseconds timeout);

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_;
};

}  // namespace zelko::testing
