// The reader keeps a window [begin_, end_) of unread bytes in one buffer and
// looks for "\n" only in the part not yet scanned, so a long line costs one
// pass however many refills it spans.

#include "base/json_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelko {

LineReader::LineReader(int fd, std::string path, size_t max_line, size_t padding)
    : fd_(fd),
      path_(std::move(path)),
      max_line_(max_line),
      padding_(padding),
      buf_(kLineBufferBytes + padding) {}

LineReader::LineReader(int fd, std::string path, size_t max_line, size_t padding, off_t begin,
                       off_t end)
    : LineReader(fd, std::move(path), max_line, padding) {
  offset_ = begin;
  stop_ = end;
}

// Hands out the end of the current line: either in place in the buffer or,
// when the line spans refills, from long_line_ (resized so that the padding
// lies inside the string).
LineReader::Next LineReader::finish(Next n, std::string_view tail) {
  const bool too_long = too_long_ || spilled_ + tail.size() > max_line_;
  const bool gathered = gathering_;
  too_long_ = gathering_ = false;
  spilled_ = 0;
  if (too_long) {
    long_line_.clear();
    n.outcome = Outcome::kTooLong;
    return n;
  }
  n.outcome = Outcome::kLine;
  if (!gathered) {
    n.line = tail;
    return n;
  }
  long_line_.append(tail);
  const size_t size = long_line_.size();
  long_line_.resize(size + padding_);
  n.line = std::string_view(long_line_.data(), size);
  return n;
}

LineReader::Next LineReader::next() {
  Next n;
  if (!gathering_) long_line_.clear();
  for (;;) {
    char* base = buf_.data();
    if (auto* nl = static_cast<char*>(std::memchr(base + scan_, '\n', end_ - scan_))) {
      std::string_view tail(base + begin_, static_cast<size_t>(nl - base) - begin_);
      begin_ = scan_ = static_cast<size_t>(nl - base) + 1;
      return finish(n, tail);
    }
    if (eof_) {
      if (begin_ == end_ && !gathering_ && !too_long_) return n;  // kEnd
      std::string_view tail(base + begin_, end_ - begin_);
      begin_ = scan_ = end_;
      n.terminated = false;
      return finish(n, tail);
    }
    // No "\n" in the buffer. Keep the partial line: in the buffer while it
    // fits, else spilled to long_line_ (or dropped once it passed the cap).
    const size_t partial = end_ - begin_;
    if (gathering_ || too_long_ || partial == kLineBufferBytes) {
      spilled_ += partial;
      if (!too_long_ && spilled_ > max_line_) {
        too_long_ = true;
        gathering_ = false;
        long_line_.clear();
        long_line_.shrink_to_fit();
      }
      if (!too_long_) {
        if (!gathering_) long_line_.clear();
        long_line_.append(base + begin_, partial);
        gathering_ = true;
      }
      begin_ = scan_ = end_ = 0;
    } else if (begin_ > 0) {
      std::memmove(base, base + begin_, partial);
      begin_ = 0;
      end_ = scan_ = partial;
    }
    size_t room = kLineBufferBytes - end_;
    if (stop_ >= 0) room = std::min(room, static_cast<size_t>(std::max<off_t>(stop_ - offset_, 0)));
    ssize_t got = 0;
    while (room > 0) {
      got =
          offset_ >= 0 ? ::pread(fd_, base + end_, room, offset_) : ::read(fd_, base + end_, room);
      if (got >= 0 || errno != EINTR) break;
    }
    if (got > 0 && offset_ >= 0) offset_ += got;
    if (got < 0) {
      n.outcome = Outcome::kError;
      n.error = Error::fromErrno(errno, "read", path_);
      return n;
    }
    if (got == 0) eof_ = true;
    end_ += static_cast<size_t>(got);
  }
}

Result<off_t> lineStartBefore(int fd, off_t end, const std::string& path) {
  std::vector<char> buf(kLineBufferBytes);
  off_t pos = end;
  while (pos > 0) {
    const size_t n = static_cast<size_t>(std::min<off_t>(pos, kLineBufferBytes));
    const off_t from = pos - static_cast<off_t>(n);
    ZELKO_ASSIGN_OR_RETURN(size_t got, preadAll(fd, buf.data(), n, from));
    if (got != n) return failf("read {}: file shrank while being read", path);
    if (const void* nl = memrchr(buf.data(), '\n', n)) {
      return from + static_cast<off_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    }
    pos = from;
  }
  return off_t{0};
}

Status healTornTail(const std::string& path) {
  auto fd = openRegularFile(path, O_RDWR);
  if (!fd) {
    if (fd.error().is(ErrorKind::kNotFound)) return {};
    return fail(fd.error());
  }
  return healTornTailOf(fd->get(), path);
}

Status healTornTailOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno(errno, "stat", path));
  if (st.st_size == 0) return {};
  char last = 0;
  ZELKO_ASSIGN_OR_RETURN(size_t got, preadAll(fd, &last, 1, st.st_size - 1));
  if (got == 1 && last == '\n') return {};
  // The search for the last whole line is not limited to a window: a torn
  // line left in place would fuse with the next record written after it.
  ZELKO_ASSIGN_OR_RETURN(off_t keep, lineStartBefore(fd, st.st_size, path));
  if (::ftruncate(fd, keep) != 0) return fail(Error::fromErrno(errno, "truncate", path));
  return {};
}

}  // namespace zelko
