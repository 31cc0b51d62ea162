#pragma once

// The decision on every shell command the model asks to run: "deny", "ask"
// (run only with the operator's approval) or "allow". Three built-in checks
// come first and hold in every mode: a deny list of destructive substrings
// that configuration can extend but never shrink, the protected data
// directory under its usual spellings, and the download-and-execute
// detector. Only when none fires does the operator's exec_mode decide.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace zelko::policy {

inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kAllow = "allow";

struct Decision {
  std::string decision;  // kDeny, kAsk or kAllow
  std::string reason;    // short and machine-oriented; goes into the tool result's meta
  std::string message;   // for the operator and the model on a denial; empty otherwise
  bool operator==(const Decision&) const = default;
};

// Immutable after New: CheckExec and the accessors may be called from any
// number of threads at once without locking.
class Engine {
 public:
  // Builds the engine. The effective deny list is the built-in list followed
  // by the configured entries, each trimmed and lower-cased, without empty
  // entries or duplicates. Each protected path adds its spellings (see
  // protectedVariants), read against $HOME now: a later change of HOME does
  // not affect the engine. Never fails; a path that cannot be made absolute,
  // or the root directory, protects nothing.
  static Engine New(config::PolicyConfig cfg, const std::vector<std::string>& protected_paths);

  // The decision on `command`, which may be any bytes (invalid UTF-8
  // included). Pure; never fails.
  Decision CheckExec(std::string_view command) const;

  // The configured exec_mode, or "ask" when it is empty.
  std::string ExecMode() const;
  // exec_timeout_seconds when positive, else 60.
  int64_t TimeoutSeconds() const;
  // A copy of the effective deny list, built-in entries first.
  std::vector<std::string> DenyRules() const;
  // The protected path spellings, lower case, in the order they are checked.
  const std::vector<std::string>& ProtectedPaths() const { return protected_; }

 private:
  Engine() = default;

  config::PolicyConfig cfg_;            // as configured; its deny list is not used for matching
  std::vector<std::string> deny_;       // effective deny substrings
  std::vector<std::string> protected_;  // protected path spellings
};

// The lower-case spellings under which a command may name `path`: its clean
// absolute form and, when it lies strictly inside `home` (an absolute path;
// empty when unknown), "~/REL" and "$home/REL". None for an empty or blank
// path, for "/", or when the working directory cannot be read.
std::vector<std::string> protectedVariants(std::string_view path, std::string_view home);

// Whether `path` occurs in `text` and the occurrence is not followed by a byte
// that continues a file name (a-z, A-Z, 0-9, "-", ".", "_"). The byte before
// is not examined. An empty path never matches.
bool containsPath(std::string_view text, std::string_view path);

// `command` with the shell's field-separator tricks turned into spaces:
// "${IFS}" always, "$IFS" unless an identifier byte follows (then it names
// another variable). Case-sensitive, like the shell.
std::string normalizeIFS(std::string_view command);

}  // namespace zelko::policy
