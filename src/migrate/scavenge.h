#pragma once

// The bounded walk over another agent's installation directory, and the guess
// of which product it belongs to. The directory is foreign input that may be
// large, deep, half-broken or hostile, so the walk
//   - never enters dependency and build trees, nor anything deeper than
//     kMaxDepth levels below the root, and stops after kMaxFiles recognised files;
//   - reads at most kMaxFileBytes of a file;
//   - opens regular files only, without blocking (a FIFO or device named like a
//     settings file is passed over, never waited on);
//   - never descends through a symbolic link, and reads through a link only
//     when its target lies inside the root, so neither a cycle nor a link to
//     /etc can draw anything in from outside;
//   - never recurses, and never writes anything.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "migrate/scavenged.h"

namespace zelko::migrate {

// Directory names the walk never enters (exact, case-sensitive).
bool isNeverEntered(std::string_view name);
// The deepest directory entered, in levels below the root.
inline constexpr int kMaxDepth = 7;
// Recognised files handed to a reader at most.
inline constexpr int64_t kMaxFiles = 800;
// Bytes read from one file at most (the first 512 KiB).
inline constexpr size_t kMaxFileBytes = 512 * 1024;

// Walks `root` depth first, each directory's entries in ascending byte order
// of their names, and hands every recognised file (classify) to its reader.
// Entries that cannot be listed, examined or opened are passed over; the root
// itself is always entered, whatever its name. Fails only when the root
// cannot be opened as a directory ("open ROOT: ..."). What is found is added
// to `into`, whose filters of kept keys apply (Scavenged::wanted).
Result<Scavenged> scavenge(const std::string& root, Scavenged into = {});

// The product an installation belongs to; kAuto asks for detection.
enum class Source { kAuto, kOpenClaw, kHermes };
std::string_view sourceName(Source source);  // "auto", "openclaw", "hermes"
// The source for exactly "auto", "openclaw" or "hermes"; nullopt otherwise.
std::optional<Source> parseSource(std::string_view text);

// kOpenClaw or kHermes, from the entries directly inside `root` (looked up
// following symbolic links, names compared exactly) and the scavenged .env
// values; kOpenClaw when nothing tells.
Source detect(const std::string& root, const Scavenged& found);

}  // namespace zelko::migrate
