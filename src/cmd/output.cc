// One writer for what the commands print. Terminal detection is done once:
// standard output does not change while a command runs.

#include "cmd/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "base/text.h"

namespace zelko::cmd {
namespace {

bool stdoutIsTerminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

// The errno of the first failed write. stdio drops its buffer when a write
// fails, so a later flush no longer knows why.
int first_write_errno = 0;

// Notes errno when the stdio call just made has set the error flag.
void noteFailure() {
  if (first_write_errno == 0 && std::ferror(stdout) != 0) first_write_errno = errno;
}

void write(std::string_view text) {
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stdout);
  noteFailure();
}

}  // namespace

void printLogText(std::string_view text) {
  if (text.empty()) return;
  if (stdoutIsTerminal()) {
    write(escapeControls(text));
  } else {
    write(text);
  }
}

bool stdoutFailed() { return std::ferror(stdout) != 0; }

void flushOutput() {
  errno = 0;
  std::fflush(stdout);
  noteFailure();
}

int finishOutput(int status) {
  flushOutput();
  if (!stdoutFailed()) return status;
  // A write outside this file failed earlier and stdio forgot why: EIO says
  // at least what kind of failure it was.
  const int err = first_write_errno != 0 ? first_write_errno : EIO;
  logLine(Error::fromErrno(err, "write standard output").message());
  return 1;
}

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is `fd` itself.
    const int got = ::open("/dev/null", O_RDONLY);
    if (got >= 0 && got != fd) ::close(got);
  }
}

}  // namespace zelko::cmd
