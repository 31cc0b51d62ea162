/*
 * The real clock: wall time from system_clock, and sleeps that hand the whole wait to the context.
 */
#include "base/clock.h"

namespace zelko {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  bool sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    // Context::wait_for returns false once cancelled or past its deadline, which is sleep's
    // contract.
    return ctx.wait_for(d);
  }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace zelko
