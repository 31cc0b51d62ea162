#include "provider/retry.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/crypto.h"

namespace zelko::provider {

namespace {

// The text of a Retry-After header as whole seconds: an optional sign, then
// digits, nothing else. Values too large for the type are still integers and
// saturate; they end up capped anyway.
std::optional<int64_t> parseWholeSeconds(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max() / 10 - 10;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value < kSaturated) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

Error contextError(const Context& ctx) { return ctx.err().value_or(canceledError()); }

// The listener of this thread; see BackoffListener.
thread_local BackoffListener* t_backoff_listener = nullptr;

}  // namespace

BackoffListener::BackoffListener(OnWait on_wait)
    : on_wait_(std::move(on_wait)), previous_(t_backoff_listener) {
  t_backoff_listener = this;
}

BackoffListener::~BackoffListener() { t_backoff_listener = previous_; }

void BackoffListener::announce(std::chrono::nanoseconds wait) {
  if (BackoffListener* l = t_backoff_listener; l != nullptr && l->on_wait_) l->on_wait_(wait);
}

bool transientStatus(int status) {
  switch (status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return true;
    default:
      return false;
  }
}

std::chrono::nanoseconds retryAfter(std::string_view header, std::chrono::nanoseconds fallback) {
  if (std::optional<int64_t> secs = parseWholeSeconds(header); secs && *secs >= 0) {
    return std::chrono::seconds(std::min<int64_t>(*secs, kMaxRetryAfter.count()));
  }
  // Jitter in [0, half] inclusive, so the wait is fallback to 1.5 * fallback.
  const int64_t half = fallback.count() / 2;
  auto extra = static_cast<int64_t>(uniformRandom() * static_cast<double>(half + 1));
  return fallback + std::chrono::nanoseconds(std::clamp<int64_t>(extra, 0, half));
}

Result<RawResponse> doWithRetry(const Context& ctx, HttpClient& client, const RequestBuilder& build,
                                size_t body_limit, const RetryPolicy& policy) {
  auto wait = [&](std::chrono::nanoseconds d) {
    BackoffListener::announce(d);
    return policy.clock->sleep(ctx, d);
  };
  std::chrono::nanoseconds delay = policy.base_delay;
  std::optional<Error> last_error;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    Result<HttpRequest> request = build();
    if (!request) return fail(std::move(request).error());

    Result<HttpResponse> response = client.Send(*request, ctx);
    if (response) {
      if (!transientStatus(response->status) || attempt == kMaxAttempts) {
        RawResponse raw{response->status, std::move(response->body)};
        if (raw.body.size() > body_limit) raw.body.resize(body_limit);
        return raw;
      }
      last_error.reset();
      if (!wait(retryAfter(response->header("Retry-After"), delay))) return fail(contextError(ctx));
    } else {
      // A certificate that does not verify now will not verify in a second
      // either: report it at once rather than after three more handshakes.
      if (response.error().is(ErrorKind::kCertificate)) return fail(std::move(response).error());
      last_error = std::move(response).error();
      if (attempt == kMaxAttempts) break;
      // Transport failures back off by the bare delay: no server asked for a
      // particular wait, and the schedule stays predictable.
      if (!wait(delay)) return fail(contextError(ctx));
    }
    delay *= 2;
  }
  return fail(last_error.value_or(Error("request failed")));
}

}  // namespace zelko::provider
