#pragma once

// The process logger: one line per call on standard error, prefixed with the
// local date and time ("2026/12/15 02:25:16 "). Thread-safe; each line is
// written with a single write so concurrent lines never interleave.

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelko {

void logLine(std::string_view text);
[[noreturn]] void fatalLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process with status 1.
template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zelko
