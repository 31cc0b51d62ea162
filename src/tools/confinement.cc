// Landlock through raw system calls: glibc 2.36 has no wrappers, and the
// installed <linux/landlock.h> can be older than the running kernel, so the
// attribute layout and the rights of later ABIs are declared here. Only rights
// this file knows are ever handled: a right added by a newer kernel stays
// unrestricted, which keeps commands working as before.
//
// The ruleset holds one rule per entry of each ancestor of a protected path,
// the entries on the way to a protected path excepted, and one per ancestor
// that lets it be listed. Each ancestor's stat is kept with it, and the
// protected paths as they resolved; when either changes, an entry may have
// appeared that has no rule yet, or a path may now lead elsewhere, and the
// ruleset is built again before the next child.

#include "tools/confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "tools/dir_entry.h"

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
constexpr uint64_t kFsReadDir = 1ULL << 3;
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

}  // namespace

struct Confinement::Ruleset {
  UniqueFd fd;
  std::vector<std::string> targets;  // the protected paths as resolved for it
  std::vector<DirStamp> stamps;      // one per ancestor of a target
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

// Grants every entry of the directory `dir_fd` except those `kept_out`: all `rights`
// below a directory, the file rights on anything else. Symbolic links get no
// rule (access is checked where they lead, and one may lead into the
// protected directory). An ancestor we may not list keeps its other entries
// out of reach, which is stricter, not looser.
Status grantSiblings(Ruleset& rs, int dir_fd, const std::string& path,
                     const std::set<std::string>& kept_out, uint64_t rights) {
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
    if (name == "." || name == ".." || kept_out.contains(std::string(name))) continue;
    const OpenedEntry opened = openEntry(dir_fd, entry->d_name, entry->d_type);
    if (opened.fd) {
      const bool dir = opened.kind == EntryKind::kDirectory;
      auto added = addRule(rs, opened.fd.get(), dir ? rights : rights & kFileRights);
      // Only running out of memory is worth failing for; an entry the kernel
      // will not take a rule for (a file system Landlock refuses) stays out.
      if (!added && added.error().errnum() == ENOMEM) return added;
    }
    errno = 0;
  }
  if (errno != 0) return fail(Error::fromErrno(errno, "readdir", path));
  return {};
}

// The directory at the absolute, link-free `path`, opened without following
// a link on the way: one found now means the path changed under us.
Result<UniqueFd> openDirNoLinks(const std::string& path) {
  ZELKO_ASSIGN_OR_RETURN(UniqueFd cur, openFile("/", O_PATH | O_DIRECTORY));
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string name = path.substr(i, j - i);
    UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(Error::fromErrno(errno, "open", path.substr(0, j)));
    cur = std::move(next);
    i = j + 1;
  }
  return cur;
}

// The protected paths as they resolve now: absolute, links followed, without
// duplicates or paths inside another.
Result<std::vector<std::string>> resolveTargets(const std::vector<std::string>& paths) {
  std::vector<std::string> all;
  for (const std::string& p : paths) {
    std::string r = resolvedPath(p);
    if (r == "/") return failf("cannot keep commands out of the root directory");
    all.push_back(std::move(r));
  }
  std::vector<std::string> targets;
  for (const std::string& r : all) {
    const bool covered = std::any_of(all.begin(), all.end(), [&](const std::string& other) {
      return other != r && pathWithin(r, other);
    });
    if (!covered && std::find(targets.begin(), targets.end(), r) == targets.end()) {
      targets.push_back(r);
    }
  }
  return targets;
}

// Every ancestor of a target, with the names in it that lead to a target (or
// are one) and so get no rule.
std::map<std::string, std::set<std::string>> ancestorsOf(const std::vector<std::string>& targets) {
  std::map<std::string, std::set<std::string>> kept_out;
  for (const std::string& target : targets) {
    for (std::string child = target; child != "/";) {
      std::string parent = dirName(child);
      kept_out[parent].insert(baseName(child));
      child = std::move(parent);
    }
  }
  return kept_out;
}

Result<std::shared_ptr<const Ruleset>> buildRuleset(const std::vector<std::string>& targets,
                                                    int abi) {
  RulesetAttr attr;
  attr.handled_access_fs = handledFsRights(abi);
  attr.scoped = scopesFor(abi);
  auto rs = std::make_shared<Ruleset>();
  rs->targets = targets;
  rs->fd =
      UniqueFd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U)));
  if (!rs->fd) return fail(Error::fromErrno(errno, "landlock_create_ruleset"));

  for (const auto& [dir, kept_out] : ancestorsOf(targets)) {
    auto fd = openDirNoLinks(dir);
    // An ancestor that does not exist yet has no entries to grant; when it
    // appears, its parent changes and the ruleset is built again. One we may
    // not search keeps its entries out of reach, which is stricter.
    if (!fd && (fd.error().errnum() == ENOENT || fd.error().errnum() == EACCES)) continue;
    if (!fd) return fail(fd.error());
    // The stamp comes before the listing: an entry added after it changes
    // the directory again and so causes a rebuild.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(Error::fromErrno(errno, "stat", dir));
    rs->stamps.push_back(DirStamp::of(dir, st));
    // Listing the ancestor itself, so that `ls ~` and `find ~` work. The
    // kernel passes a right down to everything below the directory it is
    // granted on, so the names inside a protected directory become listable
    // too; what they hold stays out of reach, since no other right is. As
    // with the entries, only running out of memory fails the ruleset; an
    // ancestor the kernel takes no rule for merely stays unlistable.
    if (auto listed = addRule(*rs, fd->get(), kFsReadDir);
        !listed && listed.error().errnum() == ENOMEM) {
      return fail(listed.error());
    }
    ZELKO_RETURN_IF_ERROR(grantSiblings(*rs, fd->get(), dir, kept_out, attr.handled_access_fs));
  }
  return std::shared_ptr<const Ruleset>(std::move(rs));
}

bool stillCurrent(const Ruleset& rs, const std::vector<std::string>& paths) {
  auto targets = resolveTargets(paths);
  if (!targets || *targets != rs.targets) return false;
  for (const DirStamp& stamp : rs.stamps) {
    struct stat st {};
    if (::stat(stamp.path.c_str(), &st) != 0 || !stamp.matches(st)) return false;
  }
  return true;
}

}  // namespace

// A command run by root would otherwise hold CAP_SYS_PTRACE, which lets it
// read our memory (/proc/PID/mem, process_vm_readv, ptrace) although we are
// not dumpable: that is where the API keys are. For root, exec grants the
// bounding set plus the inheritable set, so the capability leaves both; the
// ambient set follows the inheritable one.
__attribute__((no_sanitize("address", "undefined"))) int dropTracingCapability() noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return -1;
  constexpr uint32_t kBit = 1U << (CAP_SYS_PTRACE % 32);
  constexpr int kWord = CAP_SYS_PTRACE / 32;
  if ((data[kWord].inheritable & kBit) != 0) {
    data[kWord].inheritable &= ~kBit;
    if (::syscall(SYS_capset, &header, data) != 0) return -1;
  }
  if (::syscall(SYS_prctl, PR_CAPBSET_READ, CAP_SYS_PTRACE, 0L, 0L, 0L) != 1) return 0;
  if (::syscall(SYS_prctl, PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0L, 0L, 0L) == 0) return 0;
  // Shrinking the bounding set takes CAP_SETPCAP. Without it, only an exec
  // as root would hand the capability back; anyone else gains nothing.
  if (errno == EPERM && ::syscall(SYS_getuid) != 0 && ::syscall(SYS_geteuid) != 0) return 0;
  return -1;
}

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

Confinement::Confinement(State state, int abi, std::vector<std::string> paths,
                         std::vector<std::string> resolved, std::string reason)
    : state_(state),
      abi_(abi),
      paths_(std::move(paths)),
      resolved_(std::move(resolved)),
      reason_(std::move(reason)) {}

Confinement::~Confinement() = default;

std::unique_ptr<Confinement> Confinement::New(std::vector<std::string> paths, bool wanted) {
  for (std::string& p : paths) {
    if (auto abs = absolutePath(p)) p = *abs;
  }
  auto targets = resolveTargets(paths);
  std::vector<std::string> shown = targets ? *targets : paths;
  auto made = [&](State state, int abi, std::string reason) {
    return std::unique_ptr<Confinement>(
        new Confinement(state, abi, std::move(paths), std::move(shown), std::move(reason)));
  };
  if (!wanted) return made(State::kOptedOut, 0, "");
  const int abi = queryAbi();
  if (abi <= 0) return made(State::kUnsupported, 0, unsupportedReason(-abi));
  if (!targets) return made(State::kFailed, 0, targets.error().message());
  auto rs = buildRuleset(*targets, abi);
  if (!rs) return made(State::kFailed, 0, rs.error().message());
  auto c = made(State::kActive, abi, "");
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

std::string Confinement::describePaths() const {
  std::string out;
  for (const std::string& p : resolved_) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string Confinement::statusLine() const {
  switch (state_) {
    case State::kActive:
      return fmt::format("zelko: exec confinement is active (Landlock ABI {}): commands are kept "
                         "out of {}{}",
                         abi_, describePaths(), scoped() ? " and cannot signal zelko" : "");
    case State::kOptedOut:
      return fmt::format("zelko: exec confinement is off ({}=off): commands can reach {}",
                         kConfinementEnv, describePaths());
    case State::kUnsupported:
      return fmt::format("zelko: exec confinement is unavailable ({}): commands can reach {}",
                         reason_, describePaths());
    case State::kFailed:
      break;
  }
  return fmt::format(
      "zelko: exec confinement could not be prepared ({}), so zelko does not start: fix the "
      "cause, or set {}=off to run commands without it",
      reason_, kConfinementEnv);
}

Result<ConfinementLease> Confinement::forChild() const {
  ConfinementLease lease;
  if (state_ == State::kFailed) return failf("exec confinement: {}", reason_);
  if (state_ != State::kActive) return lease;
  std::lock_guard lock(mu_);
  if (!stillCurrent(*current_, paths_)) {
    auto targets = resolveTargets(paths_);
    if (targets) {
      if (auto fresh = buildRuleset(*targets, abi_)) current_ = std::move(*fresh);
    }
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
