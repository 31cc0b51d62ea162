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

// An exclusive advisory lock (flock) on an open file for the life of the
// object: how writers in different processes take turns on one file. Blocks
// until the lock is had. With fd -1, or where the file system offers no flock
// (ENOLCK, EOPNOTSUPP), it holds nothing and the caller goes on unlocked, as
// the one writer of a file always could. Not for turns between threads of one
// process: use a mutex, which the holder takes first.
class ExclusiveFlock {
 public:
  explicit ExclusiveFlock(int fd);
  ~ExclusiveFlock();
  ExclusiveFlock(const ExclusiveFlock&) = delete;
  ExclusiveFlock& operator=(const ExclusiveFlock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;  // the locked descriptor, or -1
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
// The check behind openRegularFile for a descriptor opened some other way
// (non-blocking, so the open itself could not hang): fails as described there,
// with `path` in the message; on success `fd` is switched to blocking mode.
Status requireRegularFile(int fd, const std::string& path);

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

// Appends to `out` what `fd` yields from its current offset until
// `max_bytes` more are held or the file ends, reading on through short reads
// and EINTR (a pipe or a file that grows is read to its end or the cap, not
// to its first short read). A failing read is returned as "read PATH: ...";
// `out` then keeps every byte read before it, for callers that make do with
// part of a file.
Status readUpTo(int fd, size_t max_bytes, std::string& out, const std::string& path);

// Writes every byte, retrying short writes and EINTR.
Status writeAll(int fd, std::string_view data);
// Reads exactly up to data.size() bytes at `offset` (fewer only at end of file).
Result<size_t> preadAll(int fd, char* data, size_t size, off_t offset);

// Creates or truncates `path` (mode for a new file; an existing file keeps
// its mode) and writes `data`. A plain overwrite, not atomic.
Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode = 0600);

// Replaces the file at `path` with `data` atomically: a reader sees the old
// content or the new, never a mix, and after a crash the file holds one or
// the other. The steps:
//   1. A temporary file is created in the directory of `path` (so the rename
//      stays on one file system), named `temp_prefix`, random digits and
//      ".tmp"; the default prefix is "." + baseName(path) + "-". It is created
//      exclusively and without following links (O_CREAT|O_EXCL|O_NOFOLLOW):
//      nothing that already stands at that name, a planted link included, is
//      ever opened, and a name in use is retried with other digits.
//   2. Its mode is set to `mode` with fchmod, whatever the umask.
//   3. `data` is written, flushed to stable storage (fsync), and the file is
//      closed with close's error checked (some file systems report a failed
//      write only there).
//   4. It is renamed over `path`.
//   5. The directory is flushed so that the rename itself survives a crash.
//      Best effort: the new content is already in place, and some file
//      systems refuse to flush a directory.
// When a step up to the rename fails, its error is returned, `path` keeps its
// previous content and the temporary file is removed. The directory must
// exist; nothing is created. A symbolic link at `path` is itself replaced:
// the rename puts a regular file where the link was and leaves the file it
// pointed to untouched, so a caller that means to replace the link's target
// resolves the link first. Thread-safe; when several replacements of one path
// race, the last rename wins and each reader sees one whole version.
Status replaceFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                         std::string_view temp_prefix = {});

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
// Whether `inner` is `outer` or lies below it; both clean and absolute. A
// sibling that merely shares a name prefix ("/a/bc" beside "/a/b") is not.
bool pathWithin(std::string_view inner, std::string_view outer);
// `path` made absolute with the symbolic links of its existing part resolved;
// the part that does not exist yet is appended as written (cleaned).
std::string resolvedPath(const std::string& path);

// The user's home directory from $HOME; empty when unknown.
std::string homeDir();

}  // namespace zelko
