#pragma once

// One environment variable set (or unset) for the life of an object, its old
// value, or its absence, restored afterwards. The process environment is
// shared: use it only where no other thread reads the environment meanwhile,
// as in a test that starts no threads of its own before the object goes.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace zelko::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the value again; the value from before the object still comes
  // back at the end.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zelko::testing
