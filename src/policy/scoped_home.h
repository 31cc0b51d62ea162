#pragma once

// Test helper: sets HOME for the life of the object and restores the old
// value (or its absence) afterwards. Tests run on one thread, so changing the
// process environment is safe there.

#include <cstdlib>
#include <optional>
#include <string>

namespace zelko::policy {

class ScopedHome {
 public:
  // An empty value unsets HOME.
  explicit ScopedHome(const std::string& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home.empty()) {
      unsetenv("HOME");
    } else {
      setenv("HOME", home.c_str(), 1);
    }
  }
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zelko::policy
