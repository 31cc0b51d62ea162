#pragma once

// The workspace: the one directory the file tools may touch. A path from the
// model is cleaned lexically and joined below the root, so no number of ".."
// climbs out; then every element is opened without following a symbolic link,
// in the kernel, in the same step that opens the file. Checking the path first
// and opening it afterwards would let a link swapped in between those two steps
// lead outside; here there is no between.
//
// Reads use one openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) from a
// descriptor of the root (Linux 5.6 and later), which makes the whole walk in
// the kernel. Writes, which create missing directories on the way, and reads
// where openat2 is missing (ENOSYS, or EPERM from a seccomp filter) open one
// element at a time with O_NOFOLLOW relative to the descriptor of the element
// before. A plain open by path is never used.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace zelko::tools {

// "path escapes workspace". The symbolic-link error wraps it, so callers can
// recognise both with is(errEscapesWorkspace()).
const Error& errEscapesWorkspace();

struct WorkspacePath {
  std::string abs;  // absolute and clean; the root itself or below it
  std::string rel;  // `abs` below the root without a leading "/"; empty for the root
};

class Workspace {
 public:
  enum class Opener {
    kOpenat2,  // openat2 while the kernel has it, else the element walk
    kWalk,     // always the element walk (tests and benchmarks of the fallback)
  };

  // `root` must be absolute and clean, with its own links resolved (the
  // registry does that once at start-up). The root itself is opened afresh for
  // every call and must not be a symbolic link either.
  explicit Workspace(std::string root, Opener opener = Opener::kOpenat2);

  const std::string& root() const { return root_; }

  // The lexical part: fails with "empty path" or "path contains NUL"; "/" is
  // put in front, the result cleaned (".." stops at "/") and joined below the
  // root. Absolute paths therefore name places inside the workspace. Touches
  // nothing on disk.
  Result<WorkspacePath> resolveWorkspacePath(std::string_view path) const;

  // Opens an existing file for reading. Fails with the symbolic-link error
  // when any element (the last included) is a link, whatever it points to;
  // with "read PATH: is a directory" for a directory; with "open PATH: not a
  // regular file" for a FIFO, socket or device (the open never blocks); else
  // with the platform's error for `abs`. The descriptor is blocking.
  Result<UniqueFd> openForRead(const WorkspacePath& path) const;

  // Opens a file for writing, truncated: creates missing parent directories
  // (0700, one element at a time) and a missing file (0600; an existing file
  // keeps its mode). Fails like openForRead for links and non-regular files
  // (nothing is truncated then), with "open PATH: is a directory" for a
  // directory, with "mkdir DIR: ..." when a directory cannot be made. Created
  // directories stay when a later step fails.
  Result<UniqueFd> openForWrite(const WorkspacePath& path) const;

  // The first element of `path.rel` that is a symbolic link right now (found
  // with lstat, element by element), as the symbolic-link error; nullopt when
  // there is none. Only names the culprit after the kernel has refused a link;
  // it is not a check anything relies on.
  std::optional<Error> findSymlink(const WorkspacePath& path) const;

 private:
  Result<UniqueFd> openRoot() const;
  Result<UniqueFd> walkToParent(UniqueFd root, const WorkspacePath& path, bool create) const;
  Error linkRefused(const WorkspacePath& path) const;

  std::string root_;
  Opener opener_;
};

}  // namespace zelko::tools
