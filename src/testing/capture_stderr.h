#pragma once

// Test-only: sends standard error (the process logger's output) to a
// temporary file for the life of the object, so a test can read the log
// lines written meanwhile, from any thread.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace zelko::testing {

class CaptureStderr {
 public:
  CaptureStderr() : path_(dir_.file("stderr")) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CaptureStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // Everything written so far.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace zelko::testing
