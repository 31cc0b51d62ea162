/*
 * Turns a context's cancellation into an eventfd becoming readable, for waits in poll(2).
 */
#include "base/cancel_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace zelko {

void signalEventfd(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

CancelFd::CancelFd(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // An already cancelled ctx runs this callback at once, inside onCancel.
  if (fd_) callback_ = ctx.onCancel([fd = fd_.get()] { signalEventfd(fd); });
}

}  // namespace zelko
