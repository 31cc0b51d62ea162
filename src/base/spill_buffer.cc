// The temporary file is made with O_TMPFILE, so it never has a name another
// process could open or that could be left behind; file systems without it
// get a named file that is unlinked at once.

#include "base/spill_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelko {
namespace {

// An unlinked read-write file in `dir`.
Result<UniqueFd> unlinkedFile(const std::string& dir) {
  // With O_TMPFILE the path names a directory, and the kernel makes a file with no name in it;
  // mode 0600 keeps it to the owner if it is ever linked.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // Only these three errors, which mean the kernel or file system lacks O_TMPFILE, fall back to a
  // named file; any other (a missing directory, no permission) fails this directory so spill can
  // try the next.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return fail(Error::fromErrno(errno, "create temporary file in", dir));
  }
  // mkostemp rewrites the six X's in place, so the buffer must be mutable, and afterwards it holds
  // the real name that unlink removes.
  std::string tmpl = joinPath(dir, "zelko-spill-XXXXXX");
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "create temporary file in", dir));
  ::unlink(tmpl.c_str());
  return UniqueFd(fd);
}

}  // namespace

// A bound of 0 is raised to 1; the first append still goes to memory whole, and later appends
// spill what memory holds.
SpillBuffer::SpillBuffer(size_t memory_bytes, std::vector<std::string> dirs)
    : memory_bytes_(std::max<size_t>(memory_bytes, 1)), dirs_(std::move(dirs)) {}

std::vector<std::string> SpillBuffer::defaultDirs() {
  std::vector<std::string> dirs;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    dirs.emplace_back(tmp);
  }
  dirs.emplace_back("/var/tmp");
  dirs.emplace_back("/tmp");
  return dirs;
}

// The file is opened at the first spill and reused by every later one, each of which writes all of
// memory_ after what the file holds.
Status SpillBuffer::spill() {
  if (!file_) {
    // This error is returned only when dirs_ is empty; otherwise it is replaced by the error from
    // the last directory tried.
    Error last("no directory for a temporary file");
    for (const std::string& dir : dirs_) {
      auto fd = unlinkedFile(dir);
      if (fd) {
        file_ = std::move(*fd);
        break;
      }
      last = fd.error();
    }
    if (!file_) return fail(std::move(last));
  }
  // On failure memory_ and file_bytes_ stay as they were, so read still returns exactly what was
  // appended before.
  if (auto w = writeAll(file_.get(), memory_); !w) {
    return fail(Error::wrap(w.error(), "write temporary file"));
  }
  file_bytes_ += memory_.size();
  memory_.clear();
  return {};
}

Status SpillBuffer::append(std::string_view data) {
  if (reading_) return failf("append after reading began");
  if (failed_) return failf("temporary file failed earlier");
  // Memory is spilled only when it holds something, so an append larger than the bound lands in
  // empty memory whole. With a bound of 4: "abcd" fits (0 + 4 is not over 4); then "efgh" makes 8,
  // so "abcd" goes to the file and "efgh" stays in memory.
  if (memory_.size() + data.size() > memory_bytes_ && !memory_.empty()) {
    if (auto s = spill(); !s) {
      failed_ = true;
      return s;
    }
  }
  memory_.append(data);
  return {};
}

// read_pos_ counts the file's bytes first, then memory's; the file is read by offset, so reads
// never move a file position that spill depends on.
Result<size_t> SpillBuffer::read(char* out, size_t n) {
  reading_ = true;
  if (read_pos_ < file_bytes_) {
    const size_t want = std::min(n, file_bytes_ - read_pos_);
    ZELKO_ASSIGN_OR_RETURN(size_t got,
                           preadAll(file_.get(), out, want, static_cast<off_t>(read_pos_)));
    // A zero from preadAll before file_bytes_ is reached means the file holds fewer bytes than
    // were counted as written.
    if (got == 0) return failf("read temporary file: it shrank");
    read_pos_ += got;
    return got;
  }
  // At the end, at equals memory_.size(), so got is 0, the end signal.
  const size_t at = read_pos_ - file_bytes_;
  const size_t got = std::min(n, memory_.size() - at);
  std::memcpy(out, memory_.data() + at, got);
  read_pos_ += got;
  return got;
}

}  // namespace zelko
