#pragma once

// Context: a shareable cancellation token with an optional deadline. Derived
// contexts are cancelled with their parent. Long waits (HTTP transfers, retry
// sleeps, child processes, condition variables) watch a Context so that a
// cancelled operation ends promptly.
//
// Deadlines are observed lazily: cancelled(), err() and the waits notice an
// expired deadline and then cancel the context (running its callbacks). Code
// that blocks elsewhere should bound its own wait by deadline().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace zelko {

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A new root context: no deadline, cancelled only by cancel().
  Context();
  static Context background() { return Context(); }

  // Derived contexts. Cancelling the parent cancels them; cancelling them leaves
  // the parent alone. A deadline is the earlier of its own and the parent's.
  Context withCancel() const;
  Context withTimeout(std::chrono::nanoseconds timeout) const;
  Context withDeadline(TimePoint deadline) const;

  // Cancels this context and every context derived from it ("context canceled").
  // Idempotent; callable from any thread, including a signal-handling thread.
  void cancel() const;

  bool cancelled() const;
  // std::nullopt while live; then "context canceled" (kind kCanceled) or
  // "context deadline exceeded" (kind kDeadlineExceeded).
  std::optional<Error> err() const;
  std::optional<TimePoint> deadline() const;

  // Sleeps for `d` or until cancelled. True when the whole wait elapsed, false
  // as soon as the context is cancelled or its deadline passes.
  bool wait_for(std::chrono::nanoseconds d) const;
  bool wait_until(TimePoint t) const;

  // Runs `fn` once when the context is cancelled, on the cancelling thread (at
  // once when it is cancelled already). Destroying the handle unregisters it;
  // after the destructor returns the callback is not running and will not run.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();

   private:
    friend class Context;
    struct Registration;
    std::shared_ptr<Registration> reg_;
  };
  [[nodiscard]] Callback onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The errors a cancelled context reports; compare with is(kind).
Error canceledError();
Error deadlineExceededError();

}  // namespace zelko
