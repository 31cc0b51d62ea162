// Cancellation tree. Each context owns a small state; children are held weakly
// by their parent so that a finished child costs nothing, and a parent's
// cancellation walks down to every live child. Callbacks run outside the lock.

#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace zelko {

struct Context::State {
  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  bool done = false;
  ErrorKind why = ErrorKind::kCanceled;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;  // keeps the parent alive while we are
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 0;
  // The id of the callback running right now (0: none), so unregistering can
  // wait for it to finish.
  uint64_t running = 0;
};

struct Context::Callback::Registration {
  std::weak_ptr<State> state;
  uint64_t id = 0;
};

Error canceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error deadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

namespace {

void cancelState(const std::shared_ptr<Context::State>& state, ErrorKind why) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::unique_lock lock(state->mu);
    if (state->done) return;
    state->done = true;
    state->why = why;
    children.swap(state->children);
    state->cv.notify_all();
    // Run callbacks one at a time, each outside the lock; an unregistering
    // thread waits on `running` to avoid destroying a running callback.
    while (!state->callbacks.empty()) {
      auto node = state->callbacks.extract(state->callbacks.begin());
      state->running = node.key();
      lock.unlock();
      node.mapped()();
      lock.lock();
      state->running = 0;
      state->cv.notify_all();
    }
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancelState(child, why);
  }
}

// Marks the state expired when its deadline has passed. Returns done.
bool checkDeadline(const std::shared_ptr<Context::State>& state) {
  {
    std::lock_guard lock(state->mu);
    if (state->done) return true;
    if (!state->deadline || std::chrono::steady_clock::now() < *state->deadline) return false;
  }
  cancelState(state, ErrorKind::kDeadlineExceeded);
  return true;
}

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withCancel() const { return withDeadline(TimePoint::max()); }

Context Context::withTimeout(std::chrono::nanoseconds timeout) const {
  auto now = std::chrono::steady_clock::now();
  auto max_wait = TimePoint::max() - now;
  return withDeadline(timeout >= max_wait
                          ? TimePoint::max()
                          : now + std::chrono::duration_cast<TimePoint::duration>(timeout));
}

Context Context::withDeadline(TimePoint deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  bool parent_done = false;
  ErrorKind why = ErrorKind::kCanceled;
  {
    std::lock_guard lock(state_->mu);
    std::optional<TimePoint> d = state_->deadline;
    if (deadline != TimePoint::max() && (!d || deadline < *d)) d = deadline;
    child->deadline = d;
    if (state_->done) {
      parent_done = true;
      why = state_->why;
    } else {
      // Drop children that are gone so long-lived parents do not accumulate them.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parent_done) {
    child->done = true;
    child->why = why;
  }
  return Context(std::move(child));
}

void Context::cancel() const { cancelState(state_, ErrorKind::kCanceled); }

bool Context::cancelled() const { return checkDeadline(state_); }

std::optional<Error> Context::err() const {
  if (!checkDeadline(state_)) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->why == ErrorKind::kDeadlineExceeded ? deadlineExceededError() : canceledError();
}

std::optional<Context::TimePoint> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::wait_for(std::chrono::nanoseconds d) const {
  auto now = std::chrono::steady_clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return !cancelled();
  auto max_wait = TimePoint::max() - now;
  return wait_until(d >= max_wait ? TimePoint::max()
                                  : now + std::chrono::duration_cast<TimePoint::duration>(d));
}

bool Context::wait_until(TimePoint t) const {
  {
    std::unique_lock lock(state_->mu);
    while (!state_->done) {
      auto now = std::chrono::steady_clock::now();
      bool deadline_first = state_->deadline && *state_->deadline <= t;
      TimePoint wake = deadline_first ? *state_->deadline : t;
      if (now >= wake) {
        if (!deadline_first) return true;
        break;  // the deadline passed: expire below, outside the lock
      }
      state_->cv.wait_until(lock, wake);
    }
  }
  checkDeadline(state_);
  return false;
}

Context::Callback Context::onCancel(std::function<void()> fn) const {
  Callback handle;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      uint64_t id = ++state_->next_id;
      state_->callbacks.emplace(id, std::move(fn));
      handle.reg_ = std::make_shared<Callback::Registration>();
      handle.reg_->state = state_;
      handle.reg_->id = id;
      return handle;
    }
  }
  fn();
  return handle;
}

Context::Callback::Callback(Callback&&) noexcept = default;

Context::Callback& Context::Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    Callback old(std::move(*this));
    reg_ = std::move(other.reg_);
  }
  return *this;
}

Context::Callback::~Callback() {
  if (!reg_) return;
  auto state = reg_->state.lock();
  if (!state) return;
  std::unique_lock lock(state->mu);
  state->callbacks.erase(reg_->id);
  // If the callback is running on another thread, wait for it to finish.
  state->cv.wait(lock, [&] { return state->running != reg_->id; });
}

}  // namespace zelko
