// Cancellation must flow down the tree and never up, deadlines must expire on
// their own, and waits and callbacks must react at once, from any thread.

#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellable_wait.h"

namespace zelko {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A root has no deadline and withCancel adds none, so deadline() stays nullopt down the chain as
// well as on the root.
TEST(ContextTest, ARootContextIsLiveWithoutDeadline) {
  Context ctx;
  EXPECT_FALSE(ctx.cancelled());
  EXPECT_EQ(ctx.err(), std::nullopt);
  EXPECT_EQ(ctx.deadline(), std::nullopt);
  EXPECT_FALSE(ctx.withCancel().deadline().has_value());
}

TEST(ContextTest, CancelReportsContextCanceled) {
  Context ctx;
  ctx.cancel();
  // The second cancel must neither change the reported error nor fail; later tests also rely on
  // repeated cancels running callbacks only once.
  ctx.cancel();  // idempotent
  EXPECT_TRUE(ctx.cancelled());
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->message(), "context canceled");
  EXPECT_TRUE(ctx.err()->is(ErrorKind::kCanceled));
  EXPECT_EQ(canceledError().message(), "context canceled");
  EXPECT_EQ(deadlineExceededError().message(), "context deadline exceeded");
  EXPECT_TRUE(deadlineExceededError().is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, CancelReachesDescendantsButNotAncestorsOrSiblings) {
  Context root;
  Context parent = root.withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = parent.withCancel();
  // The copy is not a derived context: it holds the same state as child, so cancelling child must
  // show through it too.
  Context copy = child;  // copies share one state

  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(copy.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  // The grandchild's hour has not passed, so its error comes from the inherited cancellation and
  // reads "context canceled", not the deadline message.
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_FALSE(parent.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());

  // Cancelling root afterwards reaches the sibling and parent, which child's cancel left live.
  root.cancel();
  EXPECT_TRUE(sibling.cancelled());
  EXPECT_TRUE(parent.cancelled());
}

TEST(ContextTest, AContextDerivedFromACancelledOneStartsCancelled) {
  Context root;
  root.cancel();
  // The 1h timeout does not matter: a child of an already cancelled parent inherits that state at
  // once, with kind kCanceled.
  Context child = root.withTimeout(1h);
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(child.err()->is(ErrorKind::kCanceled));
}

TEST(ContextTest, ADeadlineIsTheEarlierOfOwnAndParent) {
  Context root;
  Context parent = root.withTimeout(1h);
  ASSERT_TRUE(parent.deadline().has_value());
  // The 2h child keeps the parent's earlier 1h deadline, while the 1min deadline below is earlier
  // and so wins.
  EXPECT_EQ(parent.withTimeout(2h).deadline(), parent.deadline());
  EXPECT_EQ(parent.withCancel().deadline(), parent.deadline());
  Context::TimePoint soon = Clock::now() + 1min;
  EXPECT_EQ(parent.withDeadline(soon).deadline(), soon);
  // Guards against a deadline that matches the parent's but is wrong, such as zero or the current
  // time.
  EXPECT_GT(*parent.deadline(), Clock::now() + 59min);
}

TEST(ContextTest, AnExpiredDeadlineReportsDeadlineExceeded) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
  };
  // A zero or negative timeout puts the deadline at or before now; the 20ms one expires during the
  // wait.
  const Case kCases[] = {{"zero", 0ns}, {"negative", -1s}, {"short", 20ms}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Context parent;
    Context ctx = parent.withTimeout(c.timeout);
    Context child = ctx.withCancel();
    // Noticing the deadline inside the wait cancels ctx and its child with kDeadlineExceeded, but
    // never the parent.
    EXPECT_FALSE(ctx.wait_for(1min));  // ends at the deadline, not after a minute
    EXPECT_TRUE(ctx.cancelled());
    ASSERT_TRUE(ctx.err().has_value());
    EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
    EXPECT_TRUE(ctx.err()->is(ErrorKind::kDeadlineExceeded));
    EXPECT_TRUE(child.cancelled());
    EXPECT_EQ(child.err()->message(), "context deadline exceeded");
    EXPECT_FALSE(parent.cancelled());
  }
}

TEST(ContextTest, ADeadlineInThePastCancelsWithoutAnyWait) {
  Context ctx = Context().withDeadline(Clock::now() - 1s);
  // No wait here: cancelled() by itself must notice the past deadline.
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_TRUE(ctx.err()->is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, WaitForReturnsTrueWhenTheWholeWaitElapsed) {
  Context ctx;
  auto start = Clock::now();
  EXPECT_TRUE(ctx.wait_for(5ms));
  EXPECT_GE(Clock::now() - start, 5ms);
  // On a live context a zero wait, or a point already past, counts as fully elapsed and returns
  // true.
  EXPECT_TRUE(ctx.wait_for(0ns));
  EXPECT_TRUE(ctx.wait_until(Clock::now() - 1s));
  // A deadline an hour away must not cut short a 1ms wait.
  EXPECT_TRUE(ctx.withTimeout(1h).wait_for(1ms));
}

TEST(ContextTest, WaitForReturnsFalseAtOnceWhenAlreadyCancelled) {
  Context ctx;
  ctx.cancel();
  EXPECT_FALSE(ctx.wait_for(1h));
  // Cancellation is checked before the elapsed time, so even a zero wait reports false.
  EXPECT_FALSE(ctx.wait_for(0ns));
  EXPECT_FALSE(ctx.wait_until(Clock::now() + 1h));
}

TEST(ContextTest, WaitForEndsWhenAnotherThreadCancelsAnAncestor) {
  Context root;
  Context ctx = root.withCancel().withCancel();
  std::atomic<bool> started{false};
  bool waited_all = true;
  std::thread waiter([&] {
    started = true;
    waited_all = ctx.wait_for(1h);
  });
  while (!started) std::this_thread::yield();
  root.cancel();
  waiter.join();  // would block for an hour if the wake-up were lost
  EXPECT_FALSE(waited_all);
}

TEST(ContextTest, OnCancelRunsOnceOnTheCancellingThread) {
  Context root;
  Context ctx = root.withCancel();
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  Context::Callback cb = ctx.onCancel([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 0);
  std::thread canceller([&] { root.cancel(); });
  // The id is taken before join, because a joined std::thread reports a default id.
  const std::thread::id canceller_id = canceller.get_id();
  canceller.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, canceller_id);
  // Cancelling again, through either context, must not run the callback a second time.
  ctx.cancel();
  root.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, OnCancelRunsAtOnceWhenAlreadyCancelled) {
  Context ctx;
  ctx.cancel();
  int runs = 0;
  // Registering on a cancelled context runs fn inside onCancel, on this thread, before it returns.
  Context::Callback cb = ctx.onCancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  ctx.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, OnCancelRunsWhenADeadlineIsNoticed) {
  Context ctx = Context().withTimeout(10ms);
  int runs = 0;
  Context::Callback cb = ctx.onCancel([&] { ++runs; });
  // Nothing calls cancel: the wait noticing the 10ms deadline must itself run the callbacks.
  EXPECT_FALSE(ctx.wait_for(1min));
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, ADestroyedCallbackNeverRuns) {
  Context ctx;
  int destroyed_runs = 0, kept_runs = 0, moved_runs = 0;
  {
    Context::Callback gone = ctx.onCancel([&] { ++destroyed_runs; });
  }
  Context::Callback kept = ctx.onCancel([&] { ++kept_runs; });
  Context::Callback moved;
  moved = ctx.onCancel([&] { ++moved_runs; });
  // A registration follows its handle through move assignment and move construction, so moved_runs
  // still reaches 1.
  Context::Callback moved_again(std::move(moved));
  Context::Callback replaced = ctx.onCancel([&] { ++destroyed_runs; });
  // The old registration is released by the assignment, so its counter stays 0 even though the
  // handle object lives on.
  replaced = Context::Callback();  // assigning over a handle unregisters it
  ctx.cancel();
  EXPECT_EQ(destroyed_runs, 0);
  EXPECT_EQ(kept_runs, 1);
  EXPECT_EQ(moved_runs, 1);
}

TEST(ContextTest, ACallbackMayOutliveItsContext) {
  int runs = 0;
  Context::Callback cb;
  {
    Context ctx;
    cb = ctx.onCancel([&] { ++runs; });
  }
  // cb is destroyed at the end of the test, after ctx's state may already be gone.
  EXPECT_EQ(runs, 0);  // the handle's destructor must cope with the context gone
}

TEST(ContextTest, ConcurrentCancelsRunEachCallbackOnce) {
  // Twenty rounds vary the thread interleavings; even i cancels ctx and odd i cancels root, so
  // both paths race.
  for (int round = 0; round < 20; ++round) {
    Context root;
    Context ctx = root.withCancel();
    std::atomic<int> runs{0};
    Context::Callback a = ctx.onCancel([&] { ++runs; });
    Context::Callback b = root.onCancel([&] { ++runs; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] { (i % 2 ? root : ctx).cancel(); });
    }
    for (auto& t : threads) t.join();
    // Callback a can fire from ctx.cancel or from root's cancel reaching ctx; each callback still
    // runs exactly once.
    EXPECT_EQ(runs, 2);
  }
}

// Each way a wait ends, with `then` run under the lock to see why. Far-off
// limits stand for "never": only the event of the case may end the wait.
TEST(WaitUnlessCancelledTest, EndsAtTheFirstOfReadyLimitOrCancellation) {
  enum class End { kReady, kCancelledBefore, kCancelledDuring, kLimit };
  for (End end : {End::kReady, End::kCancelledBefore, End::kCancelledDuring, End::kLimit}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;  // guarded by mu
    Context ctx = Context().withCancel();
    if (end == End::kCancelledBefore) ctx.cancel();
    // Only the kLimit case has a near limit; the hour elsewhere ensures that just the intended
    // event ends the wait.
    const Clock::time_point until = Clock::now() + (end == End::kLimit ? 1ms : 1h);
    std::thread other([&] {
      if (end == End::kReady) {
        std::lock_guard lock(mu);
        ready = true;
        cv.notify_all();
      } else if (end == End::kCancelledDuring) {
        ctx.cancel();
      }
    });
    const bool got = waitUnlessCancelled(
        ctx, mu, cv, until, [&] { return ready; }, [&] { return ready; });
    other.join();
    // Only readiness yields true; the limit and both kinds of cancellation return false.
    EXPECT_EQ(got, end == End::kReady);
    if (end == End::kLimit) {
      // The limit case returns only after the limit itself has passed, not early.
      EXPECT_GE(Clock::now(), until);
    }
  }
}

}  // namespace
}  // namespace zelko
