#pragma once

// Checks a session file's hash chain: every record that carries "prev" must
// carry the SHA-256 of the line before it. Records before the first chained
// one are accepted unchecked, so a log started before chaining verifies from
// the point where chaining began.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelko::eventlog {

struct ChainVerdict {
  int64_t records = 0;       // lines that decoded as records
  int64_t chained = 0;       // of those, the ones that carry "prev"
  uint64_t break_seq = 0;    // "seq" of the first broken link; meaningful when break_detail is set
  std::string break_detail;  // describes the first broken link; empty when the chain holds
  // Set when the file could not be opened or read to its end (a line over
  // 8 MiB included), or is not a regular file; the counts cover what was read
  // before.
  std::optional<Error> error;
};

// Walks the file of session `id` under `data_dir` once, hashing each line once.
// Blank lines and lines that do not decode are passed over; only the first
// break is reported. A file of 1 MiB or more is read by as many threads as
// the process may run on CPUs, at most eight, each with a buffer of its own
// (64 KiB, up to 8 MiB for a long line); all have ended when this returns.
// Thread-safe.
ChainVerdict VerifyChain(std::string_view data_dir, std::string_view id);

}  // namespace zelko::eventlog
