// The loop's thread is the only one that touches the multi handle, except
// for curl_multi_wakeup, which libcurl allows from any thread: callers queue
// their transfer under mu_ and wake the thread; a cancelled context wakes it
// too. Each caller waits on its own Transfer, which lives on the caller's
// stack; the loop's thread never touches a Transfer after marking it done.

#include "base/curl_transfer_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>

namespace zelko {

using Clock = std::chrono::steady_clock;

struct CurlTransferLoop::Transfer {
  CURL* easy = nullptr;
  std::optional<Clock::time_point> deadline;
  std::condition_variable cv;
  // Under the loop's mu_:
  bool cancelled = false;  // the context was cancelled; the loop abandons it
  bool done = false;       // the loop is finished with it; the caller may go
  // Written by the loop before `done`:
  bool abandoned = false;
  CURLcode result = CURLE_OK;
  std::string error;  // a failure of the multi handle itself
};

namespace {

// While transfers run, the loop wakes at least this often: a context's
// deadline is not announced by a callback, only noticed.
constexpr int kBusyWaitMillis = 1000;
// With nothing to do, it sleeps until a caller wakes it.
constexpr int kIdleWaitMillis = 60 * 1000;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  (*static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(locks))[data].lock();
}
void unlockShare(CURL*, curl_lock_data data, void* locks) {
  (*static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(locks))[data].unlock();
}

void cleanupMulti(CURLM* m) { curl_multi_cleanup(m); }
void cleanupShare(CURLSH* s) { curl_share_cleanup(s); }

}  // namespace

std::shared_ptr<CurlTransferLoop> CurlTransferLoop::Shared() {
  static std::mutex mu;  // guards current
  static std::weak_ptr<CurlTransferLoop> current;
  std::lock_guard lock(mu);
  std::shared_ptr<CurlTransferLoop> loop = current.lock();
  if (!loop) {
    loop = std::make_shared<CurlTransferLoop>();
    current = loop;
  }
  return loop;
}

CurlTransferLoop::CurlTransferLoop()
    : multi_(curl_multi_init(), cleanupMulti), share_(curl_share_init(), cleanupShare) {
  // Several idle connections may be worth keeping: one per endpoint, and a
  // second to an HTTP/1.1 endpoint that is asked while a long poll holds the
  // first one.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 8L);
  curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, &share_locks_);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  thread_ = std::thread([this] { loop(); });
}

CurlTransferLoop::~CurlTransferLoop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_.get());
  thread_.join();
  // multi_ then share_ go now: closing the cached connections needs the share
  // handle no more, and every easy handle has left it (its holders are gone).
}

void CurlTransferLoop::attach(CURL* easy) { curl_easy_setopt(easy, CURLOPT_SHARE, share_.get()); }

Result<CURLcode> CurlTransferLoop::Run(CURL* easy, const Context& ctx) {
  Transfer t;
  t.easy = easy;
  t.deadline = ctx.deadline();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(&t);
  }
  curl_multi_wakeup(multi_.get());
  {
    // Runs at once, on this thread, when ctx is cancelled already.
    Context::Callback wake = ctx.onCancel([this, &t] {
      {
        std::lock_guard lock(mu_);
        t.cancelled = true;
      }
      curl_multi_wakeup(multi_.get());
    });
    std::unique_lock lock(mu_);
    t.cv.wait(lock, [&t] { return t.done; });
  }  // `wake` is unregistered here, outside mu_, which a running callback takes
  if (t.abandoned) return fail(ctx.err().value_or(canceledError()));
  if (!t.error.empty()) return fail(Error(t.error));
  return t.result;
}

void CurlTransferLoop::finish(Transfer* t) {
  std::lock_guard lock(mu_);
  t->done = true;
  t->cv.notify_one();
}

void CurlTransferLoop::loop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;  // only once every holder is gone: nothing runs
    }
    admitAndAbandon();
    if (!running_.empty()) {
      int still_running = 0;
      if (CURLMcode mc = curl_multi_perform(multi_.get(), &still_running); mc != CURLM_OK) {
        // The multi handle itself failed: every transfer in it ends with that.
        for (Transfer* t : running_) {
          curl_multi_remove_handle(multi_.get(), t->easy);
          t->error = curl_multi_strerror(mc);
          finish(t);
        }
        running_.clear();
      }
      collectDone();
    }
    curl_multi_poll(multi_.get(), nullptr, 0, waitMillis(), nullptr);
  }
}

void CurlTransferLoop::admitAndAbandon() {
  std::vector<Transfer*> admitted;
  std::vector<Transfer*> cancelled;
  {
    std::lock_guard lock(mu_);
    admitted.swap(incoming_);
    for (Transfer* t : admitted) running_.push_back(t);
    for (Transfer* t : running_) {
      if (t->cancelled) cancelled.push_back(t);
    }
  }
  for (Transfer* t : admitted) {
    if (CURLMcode mc = curl_multi_add_handle(multi_.get(), t->easy); mc != CURLM_OK) {
      std::erase(running_, t);
      t->error = curl_multi_strerror(mc);
      finish(t);
    }
  }
  const auto now = Clock::now();
  for (Transfer* t : running_) {
    if (t->deadline && *t->deadline <= now) cancelled.push_back(t);
  }
  for (Transfer* t : cancelled) {
    if (std::find(running_.begin(), running_.end(), t) == running_.end()) continue;
    std::erase(running_, t);
    // Removing a transfer that has not ended closes its connection: the
    // rest of its response would arrive in front of the next one.
    curl_multi_remove_handle(multi_.get(), t->easy);
    t->abandoned = true;
    finish(t);
  }
}

void CurlTransferLoop::collectDone() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;  // msg is invalid once the handle leaves
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    curl_multi_remove_handle(multi_.get(), easy);
    std::erase(running_, t);
    t->result = result;
    finish(t);
  }
}

int CurlTransferLoop::waitMillis() const {
  if (running_.empty()) return kIdleWaitMillis;
  auto wait = std::chrono::milliseconds(kBusyWaitMillis);
  const auto now = Clock::now();
  for (const Transfer* t : running_) {
    if (!t->deadline) continue;
    // One millisecond more, so that the deadline has passed on waking.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t->deadline - now) +
                std::chrono::milliseconds(1);
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  return static_cast<int>(wait.count());
}

}  // namespace zelko
