#include "testing/capture_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace zelko::testing {

std::string captureStderr(const std::function<void()>& fn) {
  TempDir dir;
  const std::string path = dir.file("stderr");
  std::fflush(stderr);
  UniqueFd saved(::dup(STDERR_FILENO));
  {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(file.get(), STDERR_FILENO);
  }
  fn();
  std::fflush(stderr);
  ::dup2(saved.get(), STDERR_FILENO);
  return readFile(path).value_or("");
}

}  // namespace zelko::testing
