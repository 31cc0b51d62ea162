#pragma once

// File helpers: RAII descriptors, directory creation with a mode, whole-file
// reads, atomic replacement by rename, opening without following links.
// Errors read like "open PATH: permission denied" and carry errno and a kind
// (kNotFound, kPermission, kExists) for callers that branch on them.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zelko {

// A move-only owner of a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; errors as "open PATH: ...".
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0600);
// Like openFile with O_NOFOLLOW: a symbolic link as the last component fails (ELOOP).
Result<UniqueFd> openNoFollow(const std::string& path, int flags, mode_t mode = 0600);
// Opens an existing file that must be a regular file (links are followed unless
// `flags` holds O_NOFOLLOW). The open itself is non-blocking, so a FIFO or a
// device at the path can never hang the caller. A directory fails as reading it
// would ("read PATH: is a directory"), anything else that is not a regular file
// with "open PATH: not a regular file" (kind kInvalidArgument). The descriptor is handed back in blocking mode.
Result<UniqueFd> openRegularFile(const std::string& path, int flags = O_RDONLY);

// stat(2) / lstat(2); errors as "stat PATH: ..." / "lstat PATH: ...".
Result<struct stat> statPath(const std::string& path);
Result<struct stat> lstatPath(const std::string& path);
bool pathExists(const std::string& path);  // lstat succeeds

// Creates `path` and every missing ancestor with `mode`; existing directories
// are left alone. Fails when a component exists and is not a directory.
Status mkdirAll(const std::string& path, mode_t mode = 0700);

// Whole-file read (following links) of a regular file (openRegularFile);
// errors "open PATH: ..." / "read PATH: ...".
Result<std::string> readFile(const std::string& path);
// Reads at most `max_bytes` (the rest is left unread).
Result<std::string> readFileLimited(const std::string& path, size_t max_bytes);

// Writes every byte, retrying short writes and EINTR.
Status writeAll(int fd, std::string_view data);
// Reads exactly up to data.size() bytes at `offset` (fewer only at end of file).
Result<size_t> preadAll(int fd, char* data, size_t size, off_t offset);

// Creates or truncates `path` (mode for a new file; an existing file keeps
// its mode) and writes `data`. A plain overwrite, not atomic.
Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode = 0600);

// Writes `data` to `tmp_path` (created or truncated with `mode`), flushes it to
// disk and renames it over `path`. The temporary file is removed on failure.
Status replaceFileVia(const std::string& path, const std::string& tmp_path, std::string_view data,
                      mode_t mode = 0600);
// Like replaceFileVia with a uniquely named temporary file created exclusively
// beside `path` ("<name>.tmp-XXXXXX").
Status replaceFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Flushes a directory's entries (a rename into it, say) to disk. Best effort:
// some file systems refuse fsync on a directory, and the caller can do nothing
// more about it.
void syncDirectory(const std::string& dir);

// Directory entries (without "." and ".."), sorted by name.
Result<std::vector<std::string>> listDirectory(const std::string& path);

// Path text helpers (lexical only; links are not followed).
std::string cleanPath(std::string_view path);  // "a//b/./c/.." -> "a/b"
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);   // "a/b/c" -> "a/b", "c" -> "."
std::string baseName(std::string_view path);  // "a/b/c" -> "c"
// Absolute and cleaned against the working directory; fails only when the
// working directory cannot be read.
Result<std::string> absolutePath(std::string_view path);

// The user's home directory from $HOME; empty when unknown.
std::string homeDir();

}  // namespace zelko
