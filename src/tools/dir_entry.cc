#include "tools/dir_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace zelko::tools {
namespace {

constexpr int kOpenFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The kind of what `fd` refers to, asked of the file system.
EntryKind statKind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return EntryKind::kLink;
  return S_ISDIR(st.st_mode) ? EntryKind::kDirectory : EntryKind::kOther;
}

}  // namespace

OpenedEntry openEntry(int dir_fd, const char* name, unsigned char d_type) {
  if (d_type == DT_LNK) return {UniqueFd(), EntryKind::kLink};
  if (d_type == DT_DIR) {
    UniqueFd fd(::openat(dir_fd, name, kOpenFlags | O_DIRECTORY));
    if (fd || errno != ENOTDIR) return {std::move(fd), EntryKind::kDirectory};
    d_type = DT_UNKNOWN;  // no longer a directory: ask what it is now
  }
  UniqueFd fd(::openat(dir_fd, name, kOpenFlags));
  if (!fd) return {std::move(fd), EntryKind::kOther};
  const EntryKind kind = d_type == DT_UNKNOWN ? statKind(fd.get()) : EntryKind::kOther;
  if (kind == EntryKind::kLink) return {UniqueFd(), kind};
  return {std::move(fd), kind};
}

}  // namespace zelko::tools
