#pragma once

// The mode a test expects of a file or directory it had the code create.

#include <sys/types.h>

#include <string>

namespace zelko::testing {

// The permission bits, with the set-id and sticky bits (mode & 07777), of the
// entry at `path` itself (a link is not followed). When the entry cannot be
// examined the running test fails and the result is 0.
mode_t fileMode(const std::string& path);

}  // namespace zelko::testing
