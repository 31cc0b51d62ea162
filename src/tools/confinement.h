#pragma once

// Kernel-enforced confinement of exec children. Matching a command's text
// cannot see through the shell (a glob, a variable, a script written first),
// so the kernel keeps every command away from the protected paths (the data
// directory, and the configuration file when it lies elsewhere) instead: each
// child restricts itself with a Landlock ruleset just before exec.
//
// Landlock grants by hierarchy, so a protected path is left out by granting
// full access to every sibling along the way from "/" down to it, only the
// file rights (read, write, execute) to the files found directly in its
// ancestors, and to the ancestors themselves (/, /home, the home directory)
// only the right to be listed. A granted right reaches everything below, so
// the names inside a protected directory can be listed as well; nothing in
// it can be read, written, created, renamed or removed. What this costs
// ordinary commands: no entry can be created, renamed or removed directly in
// an ancestor. Entries that appear there later are picked up before the next
// command (see forChild).
//
// Where the kernel offers scoping (Landlock ABI 6 and later), signals and
// abstract Unix sockets are limited to the command's own processes too, so a
// command cannot signal zelko. Landlock needs no_new_privs, so set-user-ID
// programs such as sudo do not gain privileges in a confined child.
//
// The ruleset is prepared once, in the parent; the child side is two system
// calls (confineChild) and safe between clone(CLONE_VM) and exec.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelko::tools {

// The environment variable that turns confinement off: value "off" (any
// letter case). Unset, empty or "on" keeps it on; anything else keeps it on
// and is reported by wantedByEnvironment's warning.
inline constexpr std::string_view kConfinementEnv = "ZELKO_EXEC_CONFINEMENT";

// What a child needs between fork and exec, prepared by the parent.
struct ChildConfinement {
  int ruleset_fd = -1;  // a Landlock ruleset; -1: the child is not confined
};

// In the child, between fork and exec: sets no_new_privs and restricts the
// calling process with the ruleset. Does nothing when ruleset_fd is -1.
// Makes raw system calls only (no allocation, no locks, no sanitizer hooks),
// so it may run in a clone(CLONE_VM) child. Returns 0, or -1 with errno set.
int confineChild(const ChildConfinement& confinement) noexcept;

// In the child, between fork and exec, whatever the state of confinement:
// takes CAP_SYS_PTRACE out of what the command holds and of what executing
// a program could give it (inheritable, ambient and bounding sets). A command
// run by root could otherwise read zelko's memory, keys included, through
// /proc/PID/mem or ptrace although zelko is not dumpable. Raw system calls
// only, like confineChild. Returns 0, or -1 with errno set: root without
// CAP_SETPCAP cannot shrink its bounding set (EPERM), and its command would
// get the capability back by executing; anyone else gains nothing by exec,
// so for them that is no failure.
int dropTracingCapability() noexcept;

// The highest Landlock ABI this kernel offers, or 0 when it offers none
// (kernel older than 5.13, or Landlock not enabled at boot).
int landlockAbi();

class Confinement;

// Keeps a ruleset open until the child it was handed to has started.
class ConfinementLease {
 public:
  ConfinementLease() = default;
  ChildConfinement child() const { return child_; }

 private:
  friend class Confinement;
  std::shared_ptr<const void> keep_;
  ChildConfinement child_;
};

// The confinement of every exec child of one registry. Thread-safe: forChild
// may be called from several sessions at once.
class Confinement {
 public:
  enum class State {
    kActive,       // every exec child is confined
    kOptedOut,     // turned off through kConfinementEnv: commands run as they always did
    kUnsupported,  // the kernel offers no Landlock: commands run as they always did
    kFailed,       // the kernel offers it, but preparing failed: no command runs
  };

  // Prepares the confinement that keeps children away from each of `paths`
  // (directories or files, with everything below them), the paths the exec
  // policy protects. Each is made absolute with its symbolic links resolved;
  // one that does not exist yet is kept out under the name it will have. With
  // `wanted` false nothing is asked of the kernel and the state is kOptedOut.
  // Never fails: a failure is kFailed with its reason.
  static std::unique_ptr<Confinement> New(std::vector<std::string> paths, bool wanted);

  // Reads kConfinementEnv: false only for "off". `warning` receives a line
  // for a value that is neither empty, "on" nor "off" (left empty otherwise).
  static bool wantedByEnvironment(std::string* warning = nullptr);

  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;
  ~Confinement();

  State state() const { return state_; }
  bool active() const { return state_ == State::kActive; }
  // The Landlock ABI in use; 0 when not active.
  int abi() const { return abi_; }
  // Whether signals and abstract Unix sockets are scoped too (ABI 6+).
  bool scoped() const;
  // The protected paths as resolved by New, without duplicates or paths that
  // lie within another; joined with ", " by describePaths.
  const std::vector<std::string>& protectedPaths() const { return resolved_; }
  std::string describePaths() const;
  // Why it is not active: kUnsupported, kFailed; empty otherwise.
  const std::string& reason() const { return reason_; }
  // The one line that tells the operator at start-up what commands may
  // reach: active with its ABI, off through kConfinementEnv, or unavailable
  // and why. For kFailed, the reason to refuse to start, naming the cause
  // and the way to run without confinement.
  std::string statusLine() const;

  // For the next child. When active, the ruleset is first rebuilt if a
  // directory on the way to a protected path changed since it was made (an
  // entry added, renamed or removed there) or a protected path now resolves
  // elsewhere; should that rebuild fail, the previous ruleset serves, which
  // still keeps the protected paths out. Not active: a lease that confines
  // nothing. kFailed: an error ("exec confinement: REASON"), so no command
  // runs unconfined by accident.
  Result<ConfinementLease> forChild() const;

  // The number of rules of the current ruleset (for benchmarks).
  size_t ruleCount() const;

  struct Ruleset;  // defined in confinement.cc

 private:
  Confinement(State state, int abi, std::vector<std::string> paths,
              std::vector<std::string> resolved, std::string reason);

  const State state_;
  const int abi_;
  const std::vector<std::string> paths_;     // absolute, as given
  const std::vector<std::string> resolved_;  // as resolved by New
  const std::string reason_;
  mutable std::mutex mu_;                           // guards current_
  mutable std::shared_ptr<const Ruleset> current_;  // null unless active
};

}  // namespace zelko::tools
