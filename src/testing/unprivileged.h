#pragma once

// Command-level tests of security properties run the binary both as the
// test's own user and, when that is root, as the unprivileged user 65534
// through setpriv, so a property that only holds for root (or only for an
// ordinary user) cannot pass unnoticed.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelko::testing {

inline constexpr uid_t kNobody = 65534;

// Whether asNobody can work: the test runs as root and setpriv is installed.
bool canRunAsNobody();

// `argv` run through setpriv as uid and gid 65534 with no supplementary
// groups.
std::vector<std::string> asNobody(std::vector<std::string> argv);

// Gives `path` and everything below it to `uid` (and the group of the same
// number); a failure fails the running test.
void chownTree(const std::string& path, uid_t uid);

}  // namespace zelko::testing
