#pragma once

// Waiting on a condition variable that a context's cancellation also ends.

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace zelko {

// Waits on `cv` until `ready()` holds, `until` passes or `ctx` is cancelled,
// whichever comes first, then runs `then()` and returns what it returns.
// `ready` and `then` run with `mu` held; whoever makes `ready` true takes `mu`
// before notifying `cv`.
//
// The cancellation is learnt through a callback that takes `mu`, never by
// asking the context under the lock: asking can run the callbacks of an
// expired deadline, and one of them may want this same lock.
template <class Ready, class Then>
auto waitUnlessCancelled(const Context& ctx, std::mutex& mu, std::condition_variable& cv,
                         Context::TimePoint until, Ready ready, Then then) {
  bool stopped = false;  // guarded by mu
  Context::Callback wake = ctx.onCancel([&] {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_until(lock, until, [&] { return stopped || ready(); });
  // Declared after `wake`, the lock is released before the callback is
  // unregistered, so a cancellation running it now can finish.
  return then();
}

}  // namespace zelko
