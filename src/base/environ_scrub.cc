// The start-up environment is an array of pointers into one block that the
// kernel wrote at exec (between the mm's env_start and env_end); /proc reads
// that block, not the array. So the array's entries for a name are found
// first, the value moved to the heap by setenv (which only replaces the
// array's pointer), and only then are the old bytes overwritten.

#include "base/environ_scrub.h"

#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace zelko {
namespace {

// The value part of `entry` when it is NAME=..., else nullptr.
char* valueOf(char* entry, std::string_view name) {
  if (strncmp(entry, name.data(), name.size()) != 0 || entry[name.size()] != '=') return nullptr;
  return entry + name.size() + 1;
}

}  // namespace

Status scrubEnvironmentValues(std::span<const std::string_view> names) {
  for (std::string_view view : names) {
    const std::string name(view);
    std::vector<char*> values;  // in the start-up block, before setenv moves the first
    for (char** ep = environ; ep != nullptr && *ep != nullptr; ++ep) {
      if (char* value = valueOf(*ep, name); value != nullptr && *value != '\0') {
        values.push_back(value);
      }
    }
    if (values.empty()) continue;
    const char* current = ::getenv(name.c_str());
    if (current != nullptr && *current != '\0') {
      const std::string copy = current;
      if (::setenv(name.c_str(), copy.c_str(), 1) != 0) {
        return fail(Error::fromErrno(errno, "setenv", name));
      }
    }
    for (char* value : values) {
      // Never the heap copy setenv just made: that one is a new string.
      ::explicit_bzero(value, strlen(value));
    }
  }
  return {};
}

}  // namespace zelko
