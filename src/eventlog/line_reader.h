#pragma once

// Streams a file line by line through one 64 KiB buffer. A line that fits in
// the buffer is handed out in place; a longer one is gathered up to a cap and
// refused beyond it, its rest read and discarded, so memory stays bounded by
// the cap whatever the file holds. Every line handed out is followed by
// lineReadPadding() readable bytes, ready for EventDecoder::decodePadded.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace zelko::eventlog {

// The line cap of the readers, end-of-line bytes excluded.
inline constexpr size_t kMaxLineBytes = 8 * 1024 * 1024;
inline constexpr size_t kLineBufferBytes = 64 * 1024;
// The session readers gather a line in buffer-sized pieces and refuse it once
// more than kMaxLineBytes have been gathered and more follows, so the longest
// line they accept is one piece short of this.
inline constexpr size_t kMaxReadLineBytes = kMaxLineBytes + kLineBufferBytes - 1;

class LineReader {
 public:
  // Reads `fd` (not owned; must outlive the reader) from its current offset.
  // `path` names the file in errors. Lines longer than `max_line` bytes
  // (without their "\n") are refused.
  LineReader(int fd, std::string path, size_t max_line);
  // Reads the bytes of `fd` from offset `begin` up to offset `end` (to the
  // end of the file when `end` is negative) with pread, leaving the file's
  // offset alone, so that several readers may share one descriptor.
  LineReader(int fd, std::string path, size_t max_line, off_t begin, off_t end);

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
  std::vector<char> buf_;  // kLineBufferBytes plus padding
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

}  // namespace zelko::eventlog
