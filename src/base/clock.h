#pragma once

// Wall-clock time behind an interface so tests can set the date.

#include <chrono>

namespace zelko {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The real clock; a process-wide immutable object.
const Clock& systemClock();

}  // namespace zelko
