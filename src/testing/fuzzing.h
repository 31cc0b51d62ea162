#pragma once

// What the libFuzzer targets share: invariant checks that say what failed
// before aborting (libFuzzer then saves the input as a crash), a scratch
// directory for targets whose parsers read files, and a way to keep the log
// lines of chatty code out of the fuzzer's output. No test framework here.

#include <string>
#include <string_view>

// Aborts with the failed expression and its place when `cond` is false.
#define ZELKO_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::zelko::testing::fuzzCheckFailed(#cond, __FILE__, __LINE__))

namespace zelko::testing {

[[noreturn]] void fuzzCheckFailed(const char* expr, const char* file, int line);

// A directory of this process under $TMPDIR (or /tmp), removed when the
// process exits normally. Created on first use.
const std::string& fuzzScratchDir();

// Replaces the file at `path` (parents created) with `bytes`, mode 0600.
void writeFuzzFile(const std::string& path, std::string_view bytes);

// The whole content of the file at `path`; empty when it cannot be read.
std::string readFuzzFile(const std::string& path);

// Sends standard error to /dev/null while it lives: code under test that logs
// a line per bad input would otherwise flood the fuzzer's output. Sanitizer
// reports and failed checks still reach the original standard error.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
};

}  // namespace zelko::testing
