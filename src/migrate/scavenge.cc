// The walk holds one open descriptor per directory level and opens every
// entry relative to it with O_NOFOLLOW, so a directory swapped for a link
// while we look is simply not entered. The entry type comes from the
// directory listing itself where the file system gives it, which keeps a
// tree of many unrecognised files to one getdents pass per directory and
// means a FIFO or device is recognised as such without ever being opened.

#include "migrate/scavenge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/files.h"

namespace zelko::migrate {
namespace {

// One directory's entries, names packed into one buffer: a directory of a
// hundred thousand names costs a few megabytes, not one allocation each.
struct Listing {
  struct Entry {
    size_t offset;
    unsigned char length;  // NAME_MAX is 255
    unsigned char type;    // a DT_* value, DT_UNKNOWN when the listing did not say
  };
  std::string names;
  std::vector<Entry> entries;

  std::string_view name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
};

// Lists the directory open at `fd` in ascending byte order; empty when it
// cannot be read. `fd` itself stays open and positioned for openat.
Listing listEntries(int fd) {
  Listing out;
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup), &::closedir);
  if (!dir) {
    ::close(dup);
    return out;
  }
  while (dirent* d = ::readdir(dir.get())) {
    std::string_view name = d->d_name;
    if (name == "." || name == ".." || name.empty() || name.size() > NAME_MAX) continue;
    out.entries.push_back({out.names.size(), static_cast<unsigned char>(name.size()), d->d_type});
    out.names.append(name);
  }
  // string_view compares bytes as unsigned char: ascending byte order.
  std::sort(out.entries.begin(), out.entries.end(),
            [&out](const Listing::Entry& a, const Listing::Entry& b) {
              return out.name(a) < out.name(b);
            });
  return out;
}

struct Frame {
  UniqueFd fd;       // the directory, for openat of its entries
  std::string path;  // the directory's path as reached from the root
  int depth = 0;     // levels below the root
  Listing listing;
  size_t next = 0;   // the next entry to visit
};

unsigned char typeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;  // FIFO, device, socket: never read
}

bool isInside(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// At most kMaxFileBytes from `fd`. A failing read ends the file with what
// had been read before it: a file that cannot be read whole still gives its
// beginning, as a shorter file would.
std::string readCapped(int fd) {
  std::string data;
  (void)readUpTo(fd, kMaxFileBytes, data, {});
  return data;
}

// Opens an entry known to be a regular file, without following a link and
// without blocking; nullopt unless it still is a regular file once open.
std::optional<UniqueFd> openRegularAt(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fd;
}

// Opens the regular file a symbolic link leads to, but only when that file
// lies inside `root_real` (the root's resolved path; empty when it could not
// be resolved, in which case no link is followed). The resolved path is
// checked before the open and the opened file's own path after it, so a link
// swapped in between cannot lead outside either.
std::optional<UniqueFd> openLinkTarget(const std::string& link_path, const std::string& root_real) {
  if (root_real.empty()) return std::nullopt;
  std::unique_ptr<char, void (*)(void*)> real(::realpath(link_path.c_str(), nullptr), &std::free);
  if (!real || !isInside(real.get(), root_real)) return std::nullopt;
  struct stat st {};
  if (::lstat(real.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto fd = openRegularAt(AT_FDCWD, real.get());
  if (!fd) return std::nullopt;
  std::array<char, PATH_MAX> opened;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd->get());
  ssize_t n = ::readlink(proc.c_str(), opened.data(), opened.size());
  if (n > 0 && static_cast<size_t>(n) < opened.size() &&
      !isInside(std::string_view(opened.data(), static_cast<size_t>(n)), root_real)) {
    return std::nullopt;
  }
  return fd;
}

void handOver(Scavenged& found, Reader reader, std::string_view name, std::string_view text) {
  switch (reader) {
    case Reader::kJSON:
      found.readJSON(text);
      break;
    case Reader::kEnv:
      found.readEnv(text);
      break;
    case Reader::kYAMLish:
      found.readYAMLish(text);
      break;
    case Reader::kMemory:
      found.readMemory(name, text);
      break;
    case Reader::kPrompt:
      found.readPrompt(name, text);
      break;
    case Reader::kNone:
      break;
  }
}

}  // namespace

bool isNeverEntered(std::string_view name) {
  for (std::string_view n :
       {"node_modules", ".git", "venv", ".venv", "__pycache__", "dist", "build", ".cache"}) {
    if (name == n) return true;
  }
  return false;
}

Result<Scavenged> scavenge(const std::string& root, Scavenged into) {
  Scavenged found = std::move(into);
  // The root is the operator's own choice: a link there is followed.
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fail(Error::fromErrno(errno, "open", root));
  std::string root_real;
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    root_real = real;
    std::free(real);
  }

  std::vector<Frame> stack;
  Listing root_listing = listEntries(root_fd.get());
  stack.push_back({std::move(root_fd), root, 0, std::move(root_listing), 0});
  while (!stack.empty()) {
    Frame& dir = stack.back();
    if (dir.next == dir.listing.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Listing::Entry& entry = dir.listing.entries[dir.next++];
    const std::string name(dir.listing.name(entry));
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = typeOfMode(st.st_mode);
    }

    if (type == DT_DIR) {
      if (isNeverEntered(name) || dir.depth + 1 > kMaxDepth) continue;
      UniqueFd child(::openat(dir.fd.get(), name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) continue;
      Listing listing = listEntries(child.get());
      Frame next{std::move(child), joinPath(dir.path, name), dir.depth + 1, std::move(listing), 0};
      stack.push_back(std::move(next));  // `dir` is not used past this point
      continue;
    }

    const Reader reader = classify(name);
    if (reader == Reader::kNone) continue;
    ++found.files;
    std::optional<UniqueFd> fd;
    if (type == DT_REG) {
      fd = openRegularAt(dir.fd.get(), name.c_str());
    } else if (type == DT_LNK) {
      fd = openLinkTarget(joinPath(dir.path, name), root_real);
    }
    if (fd) handOver(found, reader, name, readCapped(fd->get()));
    // The bound ends the walk: no further file would be read anywhere.
    if (found.files >= kMaxFiles) break;
  }
  return found;
}

std::string_view sourceName(Source source) {
  switch (source) {
    case Source::kOpenClaw:
      return "openclaw";
    case Source::kHermes:
      return "hermes";
    case Source::kAuto:
      break;
  }
  return "auto";
}

std::optional<Source> parseSource(std::string_view text) {
  for (Source s : {Source::kAuto, Source::kOpenClaw, Source::kHermes}) {
    if (text == sourceName(s)) return s;
  }
  return std::nullopt;
}

Source detect(const std::string& root, const Scavenged& found) {
  auto exists = [&root](const char* name) {
    struct stat st {};
    return ::stat(joinPath(root, name).c_str(), &st) == 0;
  };
  auto env = [&found](const char* name) {
    auto it = found.env.find(name);
    return it != found.env.end() && !it->second.empty();
  };
  if (exists("agents") && (exists("canvas") || exists("browser") || exists("FLEET.md")))
    return Source::kOpenClaw;
  if (exists("pnpm-lock.yaml") || exists("extensions") || exists("gateway")) return Source::kOpenClaw;
  if (exists("package.json")) return Source::kOpenClaw;
  if (exists("run_agent.py") || exists("hermes_cli") || env("HERMES_HOME")) return Source::kHermes;
  if (exists("USER.md") && exists("MEMORY.md")) return Source::kHermes;
  return Source::kOpenClaw;
}

}  // namespace zelko::migrate
