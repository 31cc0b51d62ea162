/*
 * Points descriptor 2 at a file in a temporary directory while the object lives, keeping a
 * duplicate of the old descriptor to put back; text() rereads the whole file.
 */
#include "testing/capture_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace zelko::testing {

CaptureStderr::CaptureStderr() : path_(dir_.file("stderr")), saved_(::dup(STDERR_FILENO)) {
  // Flushes stdio's buffer first, so text written before the swap reaches the old target.
  std::fflush(stderr);
  // O_APPEND: lines written by several threads land whole, one after another.
  UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  ::dup2(file.get(), STDERR_FILENO);
}

CaptureStderr::~CaptureStderr() {
  std::fflush(stderr);
  ::dup2(saved_.get(), STDERR_FILENO);
}

std::string CaptureStderr::text() const {
  std::fflush(stderr);
  return readFile(path_).value_or("");
}

std::string captureStderr(const std::function<void()>& fn) {
  CaptureStderr capture;
  fn();
  return capture.text();
}

}  // namespace zelko::testing
