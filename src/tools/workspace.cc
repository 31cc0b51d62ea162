// Both openers refuse every symbolic link, wherever it sits and wherever it
// points, and both work relative to a descriptor of the root, so renaming
// things inside the workspace while a call runs can never make it open
// something outside. Error texts name the absolute path, like the platform's
// own, and name the offending element for links.

#include "tools/workspace.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"

namespace zelko::tools {
namespace {

// Set once the kernel has answered ENOSYS, so later calls go straight to the
// element walk.
std::atomic<bool> g_openat2_missing{false};

Error symlinkError(std::string_view element) {
  const Error& escape = errEscapesWorkspace();
  return Error::wrapWithText(
      escape,
      fmt::format("{}: {} is a symlink and zelko does not follow symlinks out of the workspace",
                  escape.message(), quote(element)));
}

// A FIFO without a writer opens fine non-blocking; one opened for writing
// without a reader, a socket, or a device without a driver give ENXIO. All of
// them are "not a regular file" to the tools.
Error notRegular(const std::string& path) {
  return Error(fmt::format("open {}: not a regular file", path), ErrorKind::kInvalidArgument);
}

bool isLinkAt(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int retryOpenat(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The next element of `rel` from `pos` (elements are separated by single
// slashes: the path is clean); advances `pos` past it.
std::string_view nextElement(std::string_view rel, size_t& pos) {
  size_t end = rel.find('/', pos);
  if (end == std::string_view::npos) end = rel.size();
  std::string_view element = rel.substr(pos, end - pos);
  pos = end + 1;
  return element;
}

}  // namespace

const Error& errEscapesWorkspace() {
  static const Error escape = Error::sentinel("path escapes workspace");
  return escape;
}

Workspace::Workspace(std::string root, Opener opener) : root_(std::move(root)), opener_(opener) {}

Result<WorkspacePath> Workspace::resolveWorkspacePath(std::string_view path) const {
  if (path.empty()) return failf("empty path");
  if (path.find('\0') != std::string_view::npos) return failf("path contains NUL");
  std::string rooted = "/";
  rooted.append(path);
  WorkspacePath out;
  out.abs = joinPath(root_, cleanPath(rooted));
  if (out.abs == root_) return out;
  const size_t prefix = root_ == "/" ? 1 : root_.size() + 1;
  if (out.abs.size() < prefix || out.abs.compare(0, root_.size(), root_) != 0 ||
      out.abs[prefix - 1] != '/') {
    return fail(errEscapesWorkspace());
  }
  out.rel = out.abs.substr(prefix);
  return out;
}

std::optional<Error> Workspace::findSymlink(const WorkspacePath& path) const {
  std::string current = root_;
  for (size_t pos = 0; pos < path.rel.size();) {
    std::string_view element = nextElement(path.rel, pos);
    if (element.empty()) continue;
    if (current.back() != '/') current.push_back('/');
    current.append(element);
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return symlinkError(element);
  }
  return std::nullopt;
}

Error Workspace::linkRefused(const WorkspacePath& path) const {
  if (std::optional<Error> culprit = findSymlink(path)) return *culprit;
  // The link that the kernel refused was swapped away again before we looked.
  const Error& escape = errEscapesWorkspace();
  return Error::wrapWithText(
      escape, fmt::format("{}: an element of {} was a symlink when it was opened, and zelko does "
                          "not follow symlinks out of the workspace",
                          escape.message(), quote(path.rel)));
}

Result<UniqueFd> Workspace::openRoot() const {
  // O_NOFOLLOW: the root's links were resolved at start-up; a link that has
  // replaced the root since is refused like any other.
  int fd = retryOpenat(AT_FDCWD, root_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return fail(Error::fromErrno(errno, "open", root_));
  return UniqueFd(fd);
}

Result<UniqueFd> Workspace::walkToParent(UniqueFd dir, const WorkspacePath& path,
                                         bool create) const {
  const std::string_view rel = path.rel;
  const size_t last_slash = rel.rfind('/');
  const size_t leaf_start = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  std::string current = root_;
  for (size_t pos = 0; pos < leaf_start;) {
    std::string_view element = nextElement(rel, pos);
    const std::string name(element);
    if (current.back() != '/') current.push_back('/');
    current.append(element);
    int fd = retryOpenat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(Error::fromErrno(errno, "mkdir", current));
      }
      // Open what is there now: if a link took the new directory's place,
      // this open refuses it like any other.
      fd = retryOpenat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    }
    if (fd < 0) {
      const int err = errno;
      // O_PATH | O_NOFOLLOW on a link opens the link itself, which then fails
      // O_DIRECTORY with ENOTDIR.
      if ((err == ENOTDIR || err == ELOOP) && isLinkAt(dir.get(), name.c_str())) {
        return fail(symlinkError(element));
      }
      return fail(create ? Error::fromErrno(err, "mkdir", current)
                         : Error::fromErrno(err, "open", path.abs));
    }
    dir = UniqueFd(fd);
  }
  return dir;
}

Result<UniqueFd> Workspace::openForRead(const WorkspacePath& path) const {
  ZELKO_ASSIGN_OR_RETURN(UniqueFd root, openRoot());
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  UniqueFd file;
  if (opener_ == Opener::kOpenat2 && !g_openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kFlags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const char* rel = path.rel.empty() ? "." : path.rel.c_str();
    long fd;
    do {
      fd = ::syscall(SYS_openat2, root.get(), rel, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    const int err = fd < 0 ? errno : 0;
    if (err == ENOSYS) g_openat2_missing.store(true, std::memory_order_relaxed);
    if (fd >= 0) {
      file = UniqueFd(static_cast<int>(fd));
    } else if (err == ELOOP || err == EXDEV) {
      return fail(linkRefused(path));
    } else if (err == ENXIO) {
      return fail(notRegular(path.abs));
    } else if (err != ENOSYS && err != EPERM) {
      // EPERM may be a seccomp filter that does not know openat2: the walk
      // below then gives the real answer.
      return fail(Error::fromErrno(err, "open", path.abs));
    }
  }
  if (!file) {
    ZELKO_ASSIGN_OR_RETURN(UniqueFd dir, walkToParent(std::move(root), path, false));
    const size_t slash = path.rel.rfind('/');
    const std::string leaf = path.rel.empty() ? "." : path.rel.substr(slash + 1);
    int fd = retryOpenat(dir.get(), leaf.c_str(), kFlags | O_NOFOLLOW);
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP) return fail(symlinkError(leaf));
      if (err == ENXIO) return fail(notRegular(path.abs));
      return fail(Error::fromErrno(err, "open", path.abs));
    }
    file = UniqueFd(fd);
  }
  ZELKO_RETURN_IF_ERROR(requireRegularFile(file.get(), path.abs));
  return file;
}

Result<UniqueFd> Workspace::openForWrite(const WorkspacePath& path) const {
  if (path.rel.empty()) return fail(Error::fromErrno(EISDIR, "open", path.abs));
  ZELKO_ASSIGN_OR_RETURN(UniqueFd root, openRoot());
  ZELKO_ASSIGN_OR_RETURN(UniqueFd dir, walkToParent(std::move(root), path, true));
  const size_t slash = path.rel.rfind('/');
  const std::string leaf = slash == std::string::npos ? path.rel : path.rel.substr(slash + 1);
  // Not O_TRUNC: nothing is cut before we know it is a regular file.
  int fd = retryOpenat(dir.get(), leaf.c_str(),
                       O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return fail(symlinkError(leaf));
    if (err == ENXIO) return fail(notRegular(path.abs));
    return fail(Error::fromErrno(err, "open", path.abs));
  }
  UniqueFd file(fd);
  ZELKO_RETURN_IF_ERROR(requireRegularFile(file.get(), path.abs));
  if (::ftruncate(file.get(), 0) != 0) return fail(Error::fromErrno(errno, "truncate", path.abs));
  return file;
}

}  // namespace zelko::tools
