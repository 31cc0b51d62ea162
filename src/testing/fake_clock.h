#pragma once

// A clock that stands still until the test moves it, so that dates, day
// boundaries and time stamps are exact. Its waits pass at once and are
// recorded, so a test can check a schedule of back-offs without sitting
// through it. Thread-safe.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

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

  // Records `d`, then lets the wait pass at once: the time moves on by `d`
  // and the answer is true, or false (the time unchanged) when `ctx` is
  // cancelled. With a pace set, first really waits up to that long (ended
  // early by `ctx`), so that a loop that backs off between tries does not
  // spin against a test server.
  bool sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    std::chrono::nanoseconds pace;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      pace = pace_;
    }
    sleeps_cv_.notify_all();
    const bool elapsed = pace > std::chrono::nanoseconds::zero() ? ctx.wait_for(std::min(d, pace))
                                                                 : !ctx.cancelled();
    if (elapsed) {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<SystemTime::duration>(d);
    }
    return elapsed;
  }
  void setPace(std::chrono::nanoseconds pace) {
    std::lock_guard lock(mu_);
    pace_ = pace;
  }
  // The waits asked for so far, in order.
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits (with a deadline) until `n` waits have been asked for; false on
  // time-out.
  bool waitForSleeps(size_t n, std::chrono::seconds within = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return sleeps_cv_.wait_for(lock, within, [&] { return sleeps_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable sleeps_cv_;
  // Mutable because a wait, which the interface makes const, moves the time.
  mutable SystemTime now_;
  std::chrono::nanoseconds pace_{};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace zelko::testing
