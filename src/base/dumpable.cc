// One prctl call; kept here so that the commands and the tests that check its
// effect through a real child use the same step.

#include "base/dumpable.h"

#include <sys/prctl.h>

#include <cerrno>

namespace zelko {

Status makeNonDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fail(Error::fromErrno(errno, "prctl PR_SET_DUMPABLE"));
  }
  return {};
}

bool isDumpable() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1; }

}  // namespace zelko
