#pragma once

// Files of one record per line, appended to and read back whole: the session
// logs and the update spool. A reader that streams them line by line through
// one 64 KiB buffer within a cap, and the repair of a last line that a crash
// cut short. A line that fits in the buffer is handed out in place; a longer
// one is gathered up to the cap and refused beyond it, its rest read and
// discarded, so memory stays bounded by the cap whatever the file holds.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace zelko {

// The reader's buffer: lines are gathered in pieces of this size.
inline constexpr size_t kLineBufferBytes = 64 * 1024;

class LineReader {
 public:
  // Reads `fd` (not owned; must outlive the reader) from its current offset.
  // `path` names the file in errors. Lines longer than `max_line` bytes
  // (without their "\n") are refused. Every line handed out is followed by
  // `padding` readable bytes of unspecified content, for a parser that reads
  // ahead past the end of its input.
  LineReader(int fd, std::string path, size_t max_line, size_t padding = 0);
  // Reads the bytes of `fd` from offset `begin` up to offset `end` (to the
  // end of the file when `end` is negative) with pread, leaving the file's
  // offset alone, so that several readers may share one descriptor.
  LineReader(int fd, std::string path, size_t max_line, size_t padding, off_t begin, off_t end);

  enum class Outcome {
    kLine,     // `line` holds the next line
    kTooLong,  // the next line was longer than the cap and has been skipped
    kEnd,      // end of file, no more lines
    kError,    // a read failed; `error` says why
  };
  struct Next {
    Outcome outcome = Outcome::kEnd;
    // The line without its "\n" (any "\r" kept); valid until the next call.
    std::string_view line;
    // False for a last line that the file ends without "\n".
    bool terminated = true;
    Error error;
  };

  Next next();

 private:
  Next finish(Next n, std::string_view tail);

  int fd_;
  std::string path_;
  size_t max_line_;
  size_t padding_;
  std::vector<char> buf_;  // kLineBufferBytes plus padding_
  size_t begin_ = 0;       // unread bytes are [begin_, end_)
  size_t end_ = 0;
  size_t scan_ = 0;         // [begin_, scan_) is known to hold no "\n"
  size_t spilled_ = 0;      // bytes of the current line already moved out of buf_
  bool gathering_ = false;  // the current line continues in long_line_
  bool too_long_ = false;   // the current line passed the cap and is being skipped
  bool eof_ = false;
  off_t offset_ = -1;      // where the next pread starts; negative: read(2) from the file's offset
  off_t stop_ = -1;        // where reading ends; negative: at the end of the file
  std::string long_line_;  // a line that spans refills, with padding room
};

// The position just after the last "\n" before `end` in the file, or 0 when
// there is none; searched backwards in 64 KiB steps, so memory does not grow
// with the distance.
Result<off_t> lineStartBefore(int fd, off_t end, const std::string& path);

// Cuts off a last line that has no "\n" (a write cut short by a crash), down
// to the end of the last whole line, or to nothing when the file has no whole
// line: left in place, it would fuse with the next line appended into one
// that decodes as nothing. A missing file needs no repair. Returns I/O errors.
Status healTornTail(const std::string& path);
// The same on `fd`, open for writing on the file `path` names.
Status healTornTailOf(int fd, const std::string& path);

}  // namespace zelko
