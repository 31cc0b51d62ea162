// File helpers over plain POSIX calls, so modes, O_NOFOLLOW and fsync are
// exactly what the caller asked for.

#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"

namespace zelko {

// Closes the descriptor held so far before taking the new one.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is always added, so no descriptor opened here is inherited by a program started
    // with exec. An open interrupted by a signal is retried.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::fromErrno(errno, "open", path));
  return UniqueFd(fd);
}

Result<UniqueFd> openNoFollow(const std::string& path, int flags, mode_t mode) {
  // O_NOFOLLOW refuses only a symbolic link in the last component; links in earlier components are
  // still followed.
  return openFile(path, flags | O_NOFOLLOW, mode);
}

ExclusiveFlock::ExclusiveFlock(int fd) {
  if (fd < 0) return;
  int rc;
  // Blocks until the lock is granted, retrying when a signal interrupts the wait.
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  // fd_ is assigned only once flock has succeeded, so the destructor unlocks only a lock this
  // object took.
  if (rc == 0) fd_ = fd;
}

ExclusiveFlock::~ExclusiveFlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

Result<UniqueFd> openRegularFile(const std::string& path, int flags) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; requireRegularFile then rejects
  // anything that is not a regular file and clears the flag.
  ZELKO_ASSIGN_OR_RETURN(UniqueFd fd, openFile(path, flags | O_NONBLOCK));
  ZELKO_RETURN_IF_ERROR(requireRegularFile(fd.get(), path));
  return fd;
}

Status requireRegularFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno(errno, "stat", path));
  // A directory reports what reading it would: "read PATH: is a directory".
  if (S_ISDIR(st.st_mode)) return fail(Error::fromErrno(EISDIR, "read", path));
  if (!S_ISREG(st.st_mode)) {
    return fail(
        Error(fmt::format("open {}: not a regular file", path), ErrorKind::kInvalidArgument));
  }
  int fl = ::fcntl(fd, F_GETFL);
  // Drops the O_NONBLOCK that openRegularFile added, so the descriptor carries only the flags the
  // caller asked for.
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return fail(Error::fromErrno(errno, "fcntl", path));
  }
  return {};
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat", path));
  return st;
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat", path));
  return st;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // lstat means a dangling symbolic link counts as existing; any lstat failure, not just ENOENT,
  // gives false.
  return ::lstat(path.c_str(), &st) == 0;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // An existing path that is not a directory fails with ENOTDIR.
    return fail(Error::fromErrno(ENOTDIR, "mkdir", path));
  }
  // Create the parent first, then this level. The parent is taken as written,
  // not cleaned: cleaning "a/../b" would skip "a", and mkdir of "a/../b"
  // needs "a" to exist.
  std::string_view parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  size_t slash = parent.rfind('/');
  // Tracing "a/b/": trailing slashes are stripped to "a/b", the last slash gives "a", and
  // mkdirAll("a") runs first. For "/x" the parent is empty and the recursion stops.
  parent = slash == std::string_view::npos ? std::string_view() : parent.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (!parent.empty() && parent != "/") ZELKO_RETURN_IF_ERROR(mkdirAll(std::string(parent), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(err, "mkdir", path));
  }
  return {};
}

Status readUpTo(int fd, size_t max_bytes, std::string& out, const std::string& path) {
  // The limit is out.size() plus at most max_bytes, capped so the sum cannot overflow when
  // max_bytes is npos: with 10 bytes already in out and max_bytes 100, reading stops at 110.
  const size_t limit = out.size() + std::min(max_bytes, std::string::npos - out.size());
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The file's size is only a hint for reserve; the loop below still reads until end of file or
    // the limit, whichever comes first.
    out.reserve(out.size() + std::min(static_cast<size_t>(st.st_size), max_bytes));
  }
  char buf[65536];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read", path));
    }
    // End of file. Reaching the limit is not an error either, so a caller can tell that data was
    // cut off only by the size of the result.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  return readFileLimited(path, std::string::npos);
}

// Returns at most max_bytes, without error even when the file is longer.
Result<std::string> readFileLimited(const std::string& path, size_t max_bytes) {
  ZELKO_ASSIGN_OR_RETURN(UniqueFd fd, openRegularFile(path, O_RDONLY));
  std::string data;
  ZELKO_RETURN_IF_ERROR(readUpTo(fd.get(), max_bytes, data, path));
  return data;
}

Status writeAll(int fd, std::string_view data) {
  size_t off = 0;
  // write may take fewer bytes than offered, so the loop continues from the offset where the last
  // write stopped.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "write"));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Returns the number of bytes read, fewer than size only when end of file comes first; pread
// leaves the descriptor's file offset unchanged.
Result<size_t> preadAll(int fd, char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read"));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  // O_TRUNC empties the file before writing, so a failed write leaves it short; mode applies,
  // after the umask, only when the file is created.
  ZELKO_ASSIGN_OR_RETURN(UniqueFd fd, openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (auto w = writeAll(fd.get(), data); !w) return fail(Error::wrap(w.error(), "write {}", path));
  return {};
}

namespace {

// Attempts at finding an unused temporary name before giving up; with 64
// random bits a clash is already unlikely once.
constexpr int kTempAttempts = 100;

// A temporary file that removes its name unless it was renamed into place.
class TempFile {
 public:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  // Closes before unlinking. A moved-from or renamed TempFile has an empty path and removes
  // nothing.
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the descriptor, reporting the error close(2) gives (a deferred
  // write error on some file systems).
  Status close() {
    // release() gives up ownership first, so the destructor never closes the descriptor a second
    // time, even when close fails.
    if (::close(fd_.release()) != 0) return fail(Error::fromErrno(errno, "close", path_));
    return {};
  }
  // After a successful rename the name belongs to the target.
  void renamed() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Creates "<dir>/<prefix><digits>.tmp" exclusively, never through a link.
Result<TempFile> createTemp(const std::string& dir, std::string_view prefix, mode_t mode) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::array<std::byte, 8> random{};
    ZELKO_RETURN_IF_ERROR(randomBytes(random));
    uint64_t n = 0;
    std::memcpy(&n, random.data(), sizeof n);
    // The name is the 8 random bytes read as a decimal uint64, for example "<dir>/.cfg-1234.tmp".
    std::string path = joinPath(dir, fmt::format("{}{}.tmp", prefix, n));
    auto fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd) return TempFile(std::move(*fd), std::move(path));
    // Only a name clash (kExists) tries again; any other open failure ends the search at once.
    if (!fd.error().is(ErrorKind::kExists)) return fail(fd.error());
  }
  return failf("create temporary file in {}: no unused name found", dir);
}

}  // namespace

Status replaceFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                         std::string_view temp_prefix) {
  const std::string dir = dirName(path);
  // The temporary file is placed in the target's own directory, so rename stays within one file
  // system and replaces the target in one step. For "/d/cfg" the default prefix is ".cfg-".
  const std::string prefix =
      temp_prefix.empty() ? "." + baseName(path) + "-" : std::string(temp_prefix);
  ZELKO_ASSIGN_OR_RETURN(TempFile tmp, createTemp(dir, prefix, mode));
  // Creation applies the umask, which could leave the file unreadable to us
  // or, with an odd umask, readable to others.
  if (::fchmod(tmp.fd(), mode) != 0) return fail(Error::fromErrno(errno, "chmod", tmp.path()));
  if (auto w = writeAll(tmp.fd(), data); !w) {
    return fail(Error::wrap(w.error(), "write {}", tmp.path()));
  }
  // Data reaches disk before the rename, so after a crash the name holds either the old content or
  // the complete new one.
  if (::fsync(tmp.fd()) != 0) return fail(Error::fromErrno(errno, "sync", tmp.path()));
  ZELKO_RETURN_IF_ERROR(tmp.close());
  // On any failure before this point TempFile's destructor removes the temporary name and the
  // target is left untouched.
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return fail(Error::fromErrno(errno, fmt::format("rename {}", tmp.path()), path));
  }
  tmp.renamed();
  // Flushes the directory entry so the rename itself survives a crash; failures are ignored here.
  syncDirectory(dir);
  return {};
}

void syncDirectory(const std::string& dir) {
  auto fd = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (fd) ::fsync(fd->get());
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return fail(Error::fromErrno(errno, "open", path));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared first to tell the two
  // apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return fail(Error::fromErrno(errno, "readdir", path));
  // Sorted so that callers get the same order on every run, whatever order readdir returned.
  std::sort(names.begin(), names.end());
  return names;
}

// Works on text only, without looking at the file system. "a/../../b" gives "../b", because a ".."
// that has nothing left to remove stays in a relative path; "/../x" gives "/x"; "" gives ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  // An absolute b does not replace a: "a" and "/b" give "a//b", which is cleaned to "a/b".
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept before cleaning, so "/x" gives "/" rather than an empty string; "a/b/" gives
  // "a/b", and a name with no slash gives ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::vector<char> buf(4096);
  // On ERANGE the buffer doubles from 4096 until the working directory fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return fail(Error::fromErrno(errno, "getwd"));
    buf.resize(buf.size() * 2);
  }
  return joinPath(buf.data(), path);
}

bool pathWithin(std::string_view inner, std::string_view outer) {
  if (inner == outer || outer == "/") return true;
  // Purely textual and meant for cleaned paths: "/a/b" is within "/a", "/ab" is not, because a '/'
  // must follow the prefix.
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// If only "/r/l" exists in "/r/l/new/f", the loop strips "f", then "new", realpath resolves "/r/l"
// through any links, and "new/f" is appended. When no prefix resolves, the absolute path is
// returned unresolved.
std::string resolvedPath(const std::string& path) {
  Result<std::string> abs = absolutePath(path);
  std::string head = abs ? *abs : cleanPath(path);
  // Resolve the longest prefix that exists, then append the rest.
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      return tail.empty() ? std::string(buf) : joinPath(buf, tail);
    }
    if (head == "/" || head.empty() || head == ".") return abs ? *abs : cleanPath(path);
    std::string base = baseName(head);
    tail = tail.empty() ? base : joinPath(base, tail);
    head = dirName(head);
  }
}

std::string homeDir() {
  // An unset HOME gives an empty string.
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

}  // namespace zelko
