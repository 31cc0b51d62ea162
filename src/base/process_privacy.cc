/*
 * Clears this process's dumpable flag with prctl, and returns the errno when the kernel refuses.
 */
#include "base/process_privacy.h"

#include <errno.h>
#include <sys/prctl.h>

namespace zelko {

Status denySameUserInspection() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return std::unexpected(Error::fromErrno(errno, "prctl(PR_SET_DUMPABLE)"));
  }
  return {};
}

}  // namespace zelko
