#pragma once

// Time behind an interface, so that tests can set the date and let waits pass
// at once instead of sitting through them.

#include <chrono>

#include "base/context.h"

namespace zelko {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;

  // Waits `d`: true when the whole wait elapsed, false as soon as `ctx` is
  // cancelled or past its deadline (at once when it already is). Back-offs
  // and retry pauses wait here, so that they end with the work they pause.
  // Holds no timer after it returns. Thread-safe.
  virtual bool sleep(const Context& ctx, std::chrono::nanoseconds d) const = 0;
};

// The real clock; a process-wide immutable object.
const Clock& systemClock();

}  // namespace zelko
