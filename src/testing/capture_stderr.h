#pragma once

// Test-only: sends standard error (the process logger's output) to a
// temporary file, so a test can read the log lines written meanwhile. Not
// for tests that run in parallel threads writing their own standard error:
// file descriptor 2 is the process's.

#include <functional>
#include <string>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace zelko::testing {

// Redirects descriptor 2 for the life of the object; text() can be read at
// any time, from any thread.
class CaptureStderr {
 public:
  CaptureStderr();
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // Everything written so far.
  std::string text() const;

 private:
  TempDir dir_;
  std::string path_;
  UniqueFd saved_;
};

// Runs `fn` with standard error captured and returns what was written.
std::string captureStderr(const std::function<void()>& fn);

}  // namespace zelko::testing
