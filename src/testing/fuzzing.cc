#include "testing/fuzzing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sanitizer/common_interface_defs.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace zelko::testing {
namespace {

// Where failed checks and sanitizer reports go: standard error as it was
// before any QuietStderr, kept open on a descriptor of its own.
int g_report_fd = STDERR_FILENO;
int g_null_fd = -1;

void prepareQuiet() {
  if (g_null_fd >= 0) return;
  g_report_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  g_null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (g_report_fd < 0 || g_null_fd < 0) std::abort();
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(g_report_fd)));
}

}  // namespace

void fuzzCheckFailed(const char* expr, const char* file, int line) {
  if (g_null_fd >= 0) ::dup2(g_report_fd, STDERR_FILENO);
  std::fprintf(stderr, "fuzz invariant failed at %s:%d: %s\n", file, line, expr);
  std::fflush(stderr);
  std::abort();
}

const std::string& fuzzScratchDir() {
  // Static: destroyed, and so removed, at a normal exit of the process.
  static const TempDir dir;
  return dir.path();
}

void writeFuzzFile(const std::string& path, std::string_view bytes) {
  if (!mkdirAll(dirName(path), 0700)) std::abort();
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd || ::fchmod(fd->get(), 0600) != 0 || !writeAll(fd->get(), bytes)) std::abort();
}

std::string readFuzzFile(const std::string& path) {
  auto content = readFile(path);
  return content ? std::move(*content) : std::string();
}

QuietStderr::QuietStderr() {
  prepareQuiet();
  ::dup2(g_null_fd, STDERR_FILENO);
}

QuietStderr::~QuietStderr() { ::dup2(g_report_fd, STDERR_FILENO); }

}  // namespace zelko::testing
