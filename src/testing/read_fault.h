#pragma once

// Makes reads fail for real: a seccomp filter on one thread has the kernel
// answer pread(2) with EIO, as it would for a damaged disk block, while the
// rest of the process reads normally. Deterministic, and no hook in the code
// under test.

#include <sys/types.h>

#include <functional>

namespace zelko::testing {

// Runs `fn` on a thread of its own on which every pread(2) that starts before
// byte `offset` of a file fails with EIO; reads that start at or after it
// succeed. Returns after `fn` has returned. Returns false, without running
// `fn`, when the kernel refuses the filter or the architecture is unknown.
bool runWithReadsFailingBefore(off_t offset, const std::function<void()>& fn);

}  // namespace zelko::testing
