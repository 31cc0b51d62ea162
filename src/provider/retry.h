#pragma once

// The one send-with-retry operation behind every provider call. A call gets at
// most four attempts; transport failures back off 0.5 s, 1 s, 2 s exactly, and
// transient statuses (overload, rate limits, gateway errors) wait for the
// server's Retry-After or for the same doubling delay plus up to half of it
// again, so that many clients hit by one outage do not return in step.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace zelko::provider {

// The response-body cap of both provider clients (8 MiB). A longer body is cut
// here without an error; the JSON decoding of the cut body then fails.
inline constexpr size_t kMaxResponseBytes = 8 * 1024 * 1024;

// The first delay of the schedule; it doubles after every wait.
inline constexpr std::chrono::nanoseconds kRetryBaseDelay = std::chrono::milliseconds(500);

// The longest wait a Retry-After header can ask for.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

inline constexpr int kMaxAttempts = 4;

// How doWithRetry waits. Production code uses the defaults; tests shrink the
// delay or hand in a fake clock that records the waits instead of sleeping.
struct RetryPolicy {
  std::chrono::nanoseconds base_delay = kRetryBaseDelay;
  // Waits between attempts (Clock::sleep); never null. Not owned: it must
  // outlive every call made with this policy.
  const Clock* clock = &systemClock();
};

// What the caller judges: the final status and body.
struct RawResponse {
  int status = 0;
  std::string body;  // at most the body limit
};

// Builds a fresh request for one attempt (a body can be sent only once).
using RequestBuilder = std::function<Result<HttpRequest>()>;

// Sends the request built by `build` with `client`, up to four attempts.
// Returns the first non-transient response, or the fourth response whatever
// its status; the body is cut at `body_limit` bytes without an error.
// Errors: a failure of `build` at once (no retry); a server certificate that
// does not verify (kind kCertificate) at once, unchanged; the context's own
// error (kCanceled / kDeadlineExceeded) when a wait between attempts is cut
// short; otherwise the last transport error after four failed attempts,
// unchanged.
// Thread-safe as far as `client` and `build` are.
Result<RawResponse> doWithRetry(const Context& ctx, HttpClient& client, const RequestBuilder& build,
                                size_t body_limit, const RetryPolicy& policy = {});

// Hears the waits that doWithRetry takes between attempts on the thread that
// made the listener, for as long as it lives (the innermost one when they
// nest). A provider call runs doWithRetry on its caller's thread, so the
// caller learns of its own call's back-off without the call's interface
// changing, and never of another thread's. `on_wait` is called just before
// each wait with its length; it must return promptly and must not throw.
class BackoffListener {
 public:
  using OnWait = std::function<void(std::chrono::nanoseconds wait)>;
  explicit BackoffListener(OnWait on_wait);
  ~BackoffListener();
  BackoffListener(const BackoffListener&) = delete;
  BackoffListener& operator=(const BackoffListener&) = delete;

  // Tells the listener of the calling thread, if any, of a wait of `wait`.
  static void announce(std::chrono::nanoseconds wait);

 private:
  OnWait on_wait_;
  BackoffListener* previous_;
};

// True exactly for 429, 500, 502, 503, 504 and 529.
bool transientStatus(int status);

// The wait before retrying a transient status: a Retry-After header of a whole
// non-negative number of seconds (capped at 60 s), otherwise `fallback` plus a
// uniformly random extra in [0, fallback/2]. Thread-safe.
std::chrono::nanoseconds retryAfter(std::string_view header, std::chrono::nanoseconds fallback);

}  // namespace zelko::provider
