// The process logger. Each line is assembled first and written with one
// write(2) call, so lines from different threads never interleave.

#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace zelko {

void logLine(std::string_view text) {
  std::string line = formatLocalStamp(std::chrono::system_clock::now());
  line.push_back(' ');
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void fatalLine(std::string_view text) {
  logLine(text);
  std::exit(1);
}

}  // namespace zelko
