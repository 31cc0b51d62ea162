#pragma once

// Runs the built zelko binary as a child process with a controlled
// environment, for command-level tests (messages, exit statuses, files).

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelko::testing {

struct RunResult {
  int exit_code = -1;  // the exit status, or 128 + signal
  std::string out;     // standard output
  std::string err;     // standard error
};

struct RunOptions {
  // The child's whole environment (nothing is inherited except PATH, which is
  // added when missing). Set HOME to a temporary directory.
  std::map<std::string, std::string> env;
  std::string stdin_data;
  std::string cwd;  // empty: inherit
};

// Options with just an environment (designated initializers would leave the
// other fields to -Wmissing-field-initializers).
inline RunOptions withEnv(std::map<std::string, std::string> env) {
  RunOptions options;
  options.env = std::move(env);
  return options;
}

// Runs `zelko args...` (the binary built by this tree).
RunResult runZelko(const std::vector<std::string>& args, const RunOptions& options);
// Runs any program (argv[0] is looked up on PATH).
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options);

// The path of the built binary.
std::string zelkoBinary();

}  // namespace zelko::testing
