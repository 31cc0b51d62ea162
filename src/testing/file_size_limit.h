#pragma once

// Test-only: makes writes fail for real part-way through a file. RLIMIT_FSIZE
// stops a write at the limit with EFBIG (SIGXFSZ is ignored meanwhile, so the
// process is not killed), as a full disk stops it mid-line.

#include <signal.h>
#include <sys/resource.h>

#include <functional>

namespace zelko::testing {

// Runs `fn` with the process's file size limit at `bytes`, then restores the
// limit and the SIGXFSZ disposition. Returns false, without running `fn`,
// when the limit cannot be read or set.
inline bool withFileSizeLimit(rlim_t bytes, const std::function<void()>& fn) {
  struct rlimit old_limit {};
  if (::getrlimit(RLIMIT_FSIZE, &old_limit) != 0) return false;
  struct rlimit small = old_limit;
  small.rlim_cur = bytes;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
    ::signal(SIGXFSZ, old_handler);
    return false;
  }
  fn();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  return true;
}

}  // namespace zelko::testing
