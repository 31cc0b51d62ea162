#pragma once

// SpillBuffer: bytes gathered for reading back once at the end, in bounded
// memory however many are appended. The first bytes stay in memory; past the
// bound they go, in bound-sized writes, to an unlinked temporary file that
// disappears with the buffer (or with the process, however it ends).
//
//   SpillBuffer report;
//   report.append(entry);      // many times
//   report.read(buf, n);       // then read back in order, from the start

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace zelko {

class SpillBuffer {
 public:
  // Holds up to `memory_bytes` in memory (or one append, when that is
  // larger). The temporary file is created, when needed, in the first of
  // `dirs` that takes one.
  explicit SpillBuffer(size_t memory_bytes = size_t{1} << 20,
                       std::vector<std::string> dirs = defaultDirs());
  SpillBuffer(const SpillBuffer&) = delete;
  SpillBuffer& operator=(const SpillBuffer&) = delete;

  // Appends `data`. Fails when the temporary file cannot be created or
  // written; the buffer then keeps what it held and takes nothing more.
  Status append(std::string_view data);

  // Total bytes appended.
  size_t size() const { return file_bytes_ + memory_.size(); }

  // Reads up to `n` bytes following what the previous reads returned,
  // starting at the first byte appended; 0 at the end. Once reading has
  // begun, append fails.
  Result<size_t> read(char* out, size_t n);

  // $TMPDIR when set, then /var/tmp (meant for large temporary files, and
  // on disk where /tmp is memory), then /tmp.
  static std::vector<std::string> defaultDirs();

 private:
  Status spill();

  size_t memory_bytes_;
  std::vector<std::string> dirs_;
  std::string memory_;     // the bytes after those in the file
  UniqueFd file_;          // unlinked; invalid until the first spill
  size_t file_bytes_ = 0;  // bytes written to the file
  bool failed_ = false;    // a spill failed: nothing more is taken
  bool reading_ = false;
  size_t read_pos_ = 0;  // bytes returned by read so far
};

}  // namespace zelko
