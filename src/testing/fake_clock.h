#pragma once

// A clock that stands still until the test moves it, so that dates, day
// boundaries and time stamps are exact. Thread-safe.

#include <chrono>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/text.h"

namespace zelko::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime{}) : now_(start) {}
  // From an RFC 3339 text ("2026-12-15T10:00:00Z"); a malformed text fails
  // the running test.
  explicit FakeClock(std::string_view rfc3339);

  SystemTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void set(SystemTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void set(std::string_view rfc3339);
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;  // guards now_
  SystemTime now_;
};

}  // namespace zelko::testing
