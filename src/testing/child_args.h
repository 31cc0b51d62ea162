#pragma once

// Test-only: the argument and environment vectors of a child a test starts,
// in the form execve and posix_spawn take, with the storage they point into.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelko::testing {

class ChildArgs {
 public:
  // `env` is the child's whole environment; PATH defaults to the usual
  // system directories when it is not given.
  ChildArgs(std::vector<std::string> argv, std::map<std::string, std::string> env)
      : argv_(std::move(argv)) {
    if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
    for (auto& s : argv_) argv_ptrs_.push_back(s.data());
    argv_ptrs_.push_back(nullptr);
    for (auto& s : env_) env_ptrs_.push_back(s.data());
    env_ptrs_.push_back(nullptr);
  }
  ChildArgs(const ChildArgs&) = delete;
  ChildArgs& operator=(const ChildArgs&) = delete;

  char* const* argv() const { return argv_ptrs_.data(); }
  char* const* envp() const { return env_ptrs_.data(); }

 private:
  std::vector<std::string> argv_, env_;
  std::vector<char*> argv_ptrs_, env_ptrs_;
};

}  // namespace zelko::testing
