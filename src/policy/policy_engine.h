#pragma once

// The decision on every shell command the model asks to run: "deny", "ask"
// (run only with the operator's approval) or "allow". Three built-in checks
// come first and hold in every mode: a deny list of destructive substrings
// that configuration can extend but never shrink, the protected data
// directory under its usual spellings, and the download-and-execute
// detector. Only when none fires does the operator's exec_mode decide.
// All three are text matches over a normalised copy of the command; the
// normalisation undoes the cheap respellings (field-separator variables,
// letter case, extra white space, extra slashes) that would otherwise let a
// command slip past them without changing what it does.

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
  // by the configured entries, each trimmed, lower-cased and with its runs of
  // white space folded (see foldSpace), without empty entries or duplicates.
  // Each protected path adds its spellings (see
  // protectedVariants), read against $HOME now: a later change of HOME does
  // not affect the engine. Never fails; a path that cannot be made absolute,
  // or the root directory, protects nothing.
  Engine(config::PolicyConfig cfg, const std::vector<std::string>& protected_paths);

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
  // The first deny entry that occurs in `spaced` (the matching text with its
  // white space folded), or null.
  const std::string* firstDenyEntry(std::string_view spaced) const;
  // The first protected spelling that `text` (the matching text) names, in
  // any spelling of its slashes, or null.
  const std::string* firstProtectedPath(std::string_view text) const;

  config::PolicyConfig cfg_;            // as configured; its deny list is not used for matching
  std::vector<std::string> deny_;       // effective deny substrings
  std::vector<std::string> protected_;  // protected path spellings
};

// The lower-case spellings under which a command may name `path`: its clean
// absolute form and, when it lies strictly inside `home` (an absolute path;
// empty when unknown), "~/REL", "$home/REL" and "${home}/REL". None for an
// empty or blank path, for "/", or when the working directory cannot be read.
// Extra slashes and "./" segments need no spellings of their own: the text
// they are matched against has them removed (see normalizePathSpelling).
std::vector<std::string> protectedVariants(std::string_view path, std::string_view home);

// Whether `path` occurs in `text` and the occurrence is not followed by a byte
// that continues a file name (a-z, A-Z, 0-9, "-", ".", "_"). The byte before
// is not examined. An empty path never matches.
bool containsPath(std::string_view text, std::string_view path);

// `command` with the shell's field-separator tricks turned into spaces:
// "${IFS}" always, "$IFS" unless an identifier byte follows (then it names
// another variable). Case-sensitive, like the shell.
std::string normalizeIFS(std::string_view command);

// The text the detector sees: `lower`, the full Unicode lower-casing of
// `command` (as toLowerUnicode gives it), with the letter of each short
// option, a word that starts with "-" and an ASCII letter, put back in the
// case `command` gives it. Wrappers give "-E" and "-e" (or "-S" and "-s")
// different meanings, and the detector must tell which one a command used.
// The deny list and the protected paths match `lower` as it is. `lower` is
// taken by value and changed in place, so a long command is not copied again.
std::string keepOptionCase(std::string_view command, std::string lower);

// The words of `text` (see fields: split at runs of Unicode white space)
// joined by single spaces, so that a deny entry cannot be dodged with a second
// space or a tab. White space at either end is dropped, which cannot change
// whether a trimmed entry occurs; white space between words is never removed
// entirely, so no two words are joined.
std::string foldSpace(std::string_view text);

// `text` with the spellings of a path that name the same directory brought
// to one form: a run of slashes becomes one slash and a "./" segment after a
// slash is dropped ("/home/ann//./.zelko" gives "/home/ann/.zelko"). ".."
// segments are left alone: resolving them needs the segment before, and the
// text is not known to be a path at all.
std::string normalizePathSpelling(std::string_view text);

}  // namespace zelko::policy
