// Landlock through raw system calls: glibc 2.36 has no wrappers, and the
// installed <linux/landlock.h> can be older than the running kernel, so the
// attribute layout and the rights of later ABIs are declared here. Only rights
// this file knows are ever handled: a right added by a newer kernel stays
// unrestricted, which keeps commands working as before.
//
// The ruleset holds one rule per entry of each ancestor of the protected
// directory (the entry on the way down excepted). Each ancestor's stat is
// kept with it; when one changes, an entry may have appeared that has no rule
// yet, and the ruleset is built again before the next child.

#include "tools/confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace zelko::tools {
namespace {

// The ruleset attribute as of ABI 6. Older kernels accept the larger
// structure as long as the fields they do not know are zero.
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};

constexpr uint64_t kFsExecute = 1ULL << 0;
constexpr uint64_t kFsWriteFile = 1ULL << 1;
constexpr uint64_t kFsReadFile = 1ULL << 2;
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;    // ABI 5
// The rights that apply to a file itself; the others concern a directory's
// content and are refused in a rule for anything but a directory.
constexpr uint64_t kFileRights =
    kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;

constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

uint64_t handledFsRights(int abi) {
  uint64_t rights = kFsAbi1;
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

uint64_t scopesFor(int abi) { return abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0; }

// The ABI version, or -errno.
int queryAbi() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? -errno : static_cast<int>(v);
}

std::string unsupportedReason(int err) {
  if (err == EOPNOTSUPP) return "Landlock is not enabled in this kernel";
  if (err == ENOSYS) return "this kernel has no Landlock (Linux 5.13 or later is needed)";
  return Error::fromErrno(err, "landlock_create_ruleset").message();
}

// What a directory's stat says about its entries: any entry added, removed or
// renamed changes its modification time, and a directory put in its place
// has another inode.
struct DirStamp {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
  nlink_t nlink = 0;
  off_t size = 0;

  static DirStamp of(std::string path, const struct stat& st) {
    return DirStamp{std::move(path), st.st_dev,   st.st_ino, st.st_mtim,
                    st.st_ctim,      st.st_nlink, st.st_size};
  }
  bool matches(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec && nlink == st.st_nlink && size == st.st_size;
  }
};

// "/a/b/c" -> {"a", "b", "c"}; the path is absolute and clean.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

struct Confinement::Ruleset {
  UniqueFd fd;
  std::vector<DirStamp> stamps;  // one per ancestor, "/" first
  size_t rules = 0;
};

namespace {

using Ruleset = Confinement::Ruleset;

Status addRule(Ruleset& rs, int fd, uint64_t rights) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  if (::syscall(SYS_landlock_add_rule, rs.fd.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) != 0) {
    return fail(Error::fromErrno(errno, "landlock_add_rule"));
  }
  ++rs.rules;
  return {};
}

// Grants every entry of the directory `dir_fd` except `skip`: all `rights`
// below a directory, the file rights on anything else. Symbolic links get no
// rule (access is checked where they lead, and one may lead into the
// protected directory). An ancestor we may not list keeps its other entries
// out of reach, which is stricter, not looser.
Status grantSiblings(Ruleset& rs, int dir_fd, const std::string& path, const std::string& skip,
                     uint64_t rights) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(list_fd), &::closedir);
  if (!dir) {
    ::close(list_fd);
    return fail(Error::fromErrno(errno, "open", path));
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == skip) continue;
    UniqueFd fd(::openat(dir_fd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    auto added = addRule(rs, fd.get(), S_ISDIR(st.st_mode) ? rights : rights & kFileRights);
    // Only running out of memory is worth failing for; an entry the kernel
    // will not take a rule for (a file system Landlock refuses) stays out.
    if (!added && added.error().errnum() == ENOMEM) return added;
    errno = 0;
  }
  if (errno != 0) return fail(Error::fromErrno(errno, "readdir", path));
  return {};
}

Result<std::shared_ptr<const Ruleset>> buildRuleset(const std::string& dir, int abi) {
  const std::vector<std::string> names = components(dir);
  if (names.empty()) return failf("the protected directory is the root directory");
  RulesetAttr attr;
  attr.handled_access_fs = handledFsRights(abi);
  attr.scoped = scopesFor(abi);
  auto rs = std::make_shared<Ruleset>();
  rs->fd =
      UniqueFd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U)));
  if (!rs->fd) return fail(Error::fromErrno(errno, "landlock_create_ruleset"));

  std::string path = "/";
  ZELKO_ASSIGN_OR_RETURN(UniqueFd cur, openFile(path, O_PATH | O_DIRECTORY));
  for (size_t i = 0; i < names.size(); ++i) {
    // The stamp comes before the listing: an entry added after it changes
    // the directory again and so causes a rebuild.
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat", path));
    rs->stamps.push_back(DirStamp::of(path, st));
    ZELKO_RETURN_IF_ERROR(grantSiblings(*rs, cur.get(), path, names[i], attr.handled_access_fs));
    if (i + 1 == names.size()) break;
    path = joinPath(path, names[i]);
    // No link is followed on the way down: the path was resolved, and one
    // found now means it changed under us.
    UniqueFd next(
        ::openat(cur.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(Error::fromErrno(errno, "open", path));
    cur = std::move(next);
  }
  return std::shared_ptr<const Ruleset>(std::move(rs));
}

bool stampsCurrent(const Ruleset& rs) {
  for (const DirStamp& stamp : rs.stamps) {
    struct stat st {};
    if (::stat(stamp.path.c_str(), &st) != 0 || !stamp.matches(st)) return false;
  }
  return true;
}

// The absolute path with every symbolic link resolved.
Result<std::string> resolvedPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return fail(Error::fromErrno(errno, "realpath", path));
  std::string out = real;
  ::free(real);
  return out;
}

}  // namespace

__attribute__((no_sanitize("address", "undefined"))) int confineChild(
    const ChildConfinement& confinement) noexcept {
  if (confinement.ruleset_fd < 0) return 0;
  // Landlock refuses to restrict a process that could still gain privileges
  // by executing a set-user-ID program.
  if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) return -1;
  if (::syscall(SYS_landlock_restrict_self, confinement.ruleset_fd, 0U) != 0) return -1;
  return 0;
}

int landlockAbi() {
  const int abi = queryAbi();
  return abi > 0 ? abi : 0;
}

Confinement::Confinement(State state, int abi, std::string dir, std::string reason)
    : state_(state), abi_(abi), dir_(std::move(dir)), reason_(std::move(reason)) {}

Confinement::~Confinement() = default;

std::unique_ptr<Confinement> Confinement::New(std::string_view protected_dir, bool wanted) {
  auto made = [](State state, int abi, std::string dir, std::string reason) {
    return std::unique_ptr<Confinement>(
        new Confinement(state, abi, std::move(dir), std::move(reason)));
  };
  auto abs = absolutePath(protected_dir);
  std::string dir = abs ? *abs : std::string(protected_dir);
  if (!wanted) return made(State::kOptedOut, 0, dir, "");
  const int abi = queryAbi();
  if (abi <= 0) return made(State::kUnsupported, 0, dir, unsupportedReason(-abi));
  if (!abs) return made(State::kFailed, 0, dir, abs.error().message());
  if (auto created = mkdirAll(dir); !created) {
    return made(State::kFailed, 0, dir, created.error().message());
  }
  auto real = resolvedPath(dir);
  if (!real) return made(State::kFailed, 0, dir, real.error().message());
  auto rs = buildRuleset(*real, abi);
  if (!rs) return made(State::kFailed, 0, *real, rs.error().message());
  auto c = made(State::kActive, abi, *real, "");
  c->current_ = std::move(*rs);
  return c;
}

bool Confinement::wantedByEnvironment(std::string* warning) {
  if (warning != nullptr) warning->clear();
  const char* value = std::getenv(std::string(kConfinementEnv).c_str());
  if (value == nullptr) return true;
  std::string lower = value;
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower == "off") return false;
  if (!lower.empty() && lower != "on" && warning != nullptr) {
    *warning = fmt::format(
        "zelko: {}={} is not understood (only off turns it off); exec "
        "confinement stays on",
        kConfinementEnv, quote(value));
  }
  return true;
}

bool Confinement::scoped() const { return active() && scopesFor(abi_) != 0; }

std::string Confinement::warning() const {
  switch (state_) {
    case State::kActive:
      return "";
    case State::kOptedOut:
      return fmt::format(
          "zelko: exec confinement is off ({}=off): commands can reach the data "
          "directory {}",
          kConfinementEnv, dir_);
    case State::kUnsupported:
      return fmt::format(
          "zelko: exec confinement is unavailable ({}): commands can reach the "
          "data directory {}",
          reason_, dir_);
    case State::kFailed:
      break;
  }
  return fmt::format(
      "zelko: exec confinement could not be prepared ({}): exec runs no command "
      "until it can, or until {}=off",
      reason_, kConfinementEnv);
}

Result<ConfinementLease> Confinement::forChild() const {
  ConfinementLease lease;
  if (state_ == State::kFailed) return failf("exec confinement: {}", reason_);
  if (state_ != State::kActive) return lease;
  std::lock_guard lock(mu_);
  if (!stampsCurrent(*current_)) {
    if (auto fresh = buildRuleset(dir_, abi_)) current_ = std::move(*fresh);
  }
  lease.keep_ = current_;
  lease.child_.ruleset_fd = current_->fd.get();
  return lease;
}

size_t Confinement::ruleCount() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->rules : 0;
}

}  // namespace zelko::tools
