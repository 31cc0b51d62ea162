#pragma once

// A process's start-up environment stays in its memory, and /proc/PID/environ
// shows it to anyone allowed to look, root included, for as long as the
// process lives. An API key exported before starting zelko would sit there
// while commands run. scrubEnvironmentValues moves the named variables to
// the heap, where getenv still finds them, and overwrites their values where
// the kernel shows them.

#include <span>
#include <string_view>

#include "base/error.h"

namespace zelko {

// For each variable named in `names`: its value (the first entry, as getenv
// sees it) is copied to the heap and the environment points at the copy;
// then the value of every entry with that name in the start-up environment
// is overwritten with NUL bytes, so /proc/PID/environ and /proc/PID/mem show
// "NAME=" followed by nothing. getenv keeps returning the value; the names
// stay. Unset and empty variables are left as they are. Call first thing in
// main, before any thread starts (setenv is not thread-safe). Fails only when
// the copy cannot be made (out of memory); the start-up values are then left
// in place.
Status scrubEnvironmentValues(std::span<const std::string_view> names);

}  // namespace zelko
