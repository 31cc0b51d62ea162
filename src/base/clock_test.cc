/*
 * Checks that systemClock().sleep returns true for a full wait and false on prior cancellation, an
 * expired deadline, or a cancel from another thread.
 */
#include "base/clock.h"

#include <future>

#include <gtest/gtest.h>

namespace zelko {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SystemClockSleepTest, ReportsWhetherTheWholeWaitElapsed) {
  const Clock& clock = systemClock();
  Context live;
  EXPECT_TRUE(clock.sleep(live, milliseconds(5)));

  Context cancelled;
  cancelled.cancel();
  EXPECT_FALSE(clock.sleep(cancelled, seconds(60)));

  // The 1 ms deadline passes long before the 60 s sleep would, so sleep must return false early.
  Context expired = Context().withTimeout(milliseconds(1));
  EXPECT_FALSE(clock.sleep(expired, seconds(60)));
}

TEST(SystemClockSleepTest, WakesUpWhenCancelledFromAnotherThread) {
  Context ctx;
  std::promise<void> started;
  auto result = std::async(std::launch::async, [&] {
    started.set_value();
    return systemClock().sleep(ctx, seconds(60));
  });
  started.get_future().wait();
  ctx.cancel();
  // The 10 s bound turns a missed wakeup into a failure instead of a 60 s hang.
  ASSERT_EQ(result.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace zelko
