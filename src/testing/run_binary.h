#pragma once

// Runs the built zelko binary as a child process with a controlled
// environment, for command-level tests (messages, exit statuses, files).
// Every run has a deadline: a child that hangs is killed with its process
// group and the result says so, so a hung command fails its test instead of
// stalling the whole suite.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelko::testing {

struct RunResult {
  int exit_code = -1;      // the exit status, or 128 + signal
  std::string out;         // standard output
  std::string err;         // standard error
  bool timed_out = false;  // the deadline passed and the child was killed
};

struct RunOptions {
  // The child's whole environment (nothing is inherited except PATH, which is
  // added when missing). Set HOME to a temporary directory.
  std::map<std::string, std::string> env;
  std::string stdin_data;
  std::string cwd;  // empty: inherit
  // Standard output is a new pseudo-terminal instead of a pipe, so that the
  // child sees a terminal there. The terminal is in raw mode: bytes arrive as
  // written, without a "\r" added before each "\n".
  bool terminal_stdout = false;
  // How long the child may run before it and its process group are killed.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Options with just an environment (designated initializers would leave the
// other fields to -Wmissing-field-initializers).
inline RunOptions withEnv(std::map<std::string, std::string> env) {
  RunOptions options;
  options.env = std::move(env);
  return options;
}

// A started child whose output is being collected, for tests that act while
// it runs (send a signal, look at /proc). The child runs in a process group
// of its own with an empty signal mask and default signal dispositions.
// Not thread-safe. The destructor kills and reaps a child still running.
class ChildProcess {
 public:
  // Starts `argv` (argv[0] is looked up on PATH); throws std::runtime_error
  // when it cannot be started. The deadline counts from here.
  ChildProcess(const std::vector<std::string>& argv, const RunOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Collects output until standard output holds at least `bytes` bytes.
  // False when the output ended or the deadline passed first.
  bool waitForOutput(size_t bytes);
  // Collects the rest of the output, waits for the child to end (killing it
  // at the deadline) and returns everything. Call once.
  RunResult finish();

 private:
  // One round of waiting for output; false once both streams are closed.
  bool collect();
  void killGroup();

  pid_t pid_ = -1;
  int in_fd_ = -1;   // our end of the child's standard input, or -1
  int out_fd_ = -1;  // pipe or terminal master
  int err_fd_ = -1;
  int pidfd_ = -1;  // becomes readable when the child exits; -1 where unsupported
  bool out_is_terminal_ = false;
  std::string stdin_data_;
  size_t stdin_written_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool reaped_ = false;
  RunResult result_;
};

// Runs `zelko args...` (the binary built by this tree).
RunResult runZelko(const std::vector<std::string>& args, const RunOptions& options);
// Runs any program (argv[0] is looked up on PATH).
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options);

// The path of the built binary.
std::string zelkoBinary();

}  // namespace zelko::testing
