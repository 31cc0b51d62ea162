#pragma once

// Cancellation for waits in poll(2): a descriptor that becomes readable once
// a Context is cancelled, polled beside the sockets, pipes or terminal a
// wait is about, so that the wait ends at once.

#include "base/context.h"
#include "base/files.h"

namespace zelko {

// Makes an eventfd readable (adds one to its counter). Safe from any thread.
void signalEventfd(int fd);

class CancelFd {
 public:
  // Readable as soon as `ctx` is cancelled, at once when it already is.
  // Deadlines are not signalled: bound the poll by ctx.deadline() too.
  explicit CancelFd(const Context& ctx);
  // -1 when no descriptor could be made.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;  // declared first: the callback that writes it goes first
  Context::Callback callback_;
};

}  // namespace zelko
