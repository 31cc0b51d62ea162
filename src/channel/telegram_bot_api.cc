// Bot API calls and reply sending. Redaction happens where a text is made,
// not where it is printed: every error leaving this file is a new error
// holding only redacted text, so nothing can reach the token by unwrapping a
// cause (transport errors quote the request URL, which holds it).

#include "channel/telegram_bot_api.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/logger.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"

namespace zelko::channel {
namespace {

using std::chrono::nanoseconds;

// A rate-limited piece is tried this often at most, and no wait is longer
// than the longest poll back-off.
constexpr int kMaxSendAttempts = 5;
constexpr auto kMaxRetryAfter = std::chrono::minutes(5);
// A piece that got no response or a server error is tried again after these
// waits, while the first try is less than kTransientBudget ago: one network
// blip does not lose a finished reply, and a server that is down does not
// hold the worker for long.
constexpr std::array<nanoseconds, 4> kTransientWaits = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
    std::chrono::seconds(8)};
constexpr auto kTransientBudget = std::chrono::seconds(30);

// The context a reply goes out under when a stop must not cut it short. A
// request in flight when the stop comes is completed, not abandoned: Telegram
// may already hold the message, and sending it again would show it twice. The
// stop starts a grace period instead, at whose end whatever is still being
// sent is abandoned. One timer thread per reply, ended by the destructor.
class GraceContext {
 public:
  GraceContext(const Context& stop, nanoseconds grace)
      : timer_([this, stop, grace] {
          Context woken = ctx_.withCancel();  // by the stop, or by the end of the send
          Context::Callback on_stop = stop.onCancel([woken] { woken.cancel(); });
          (void)woken.wait_until(Context::TimePoint::max());
          if (!ctx_.cancelled() && ctx_.wait_for(grace)) ctx_.cancel();
        }) {}
  ~GraceContext() {
    ctx_.cancel();
    timer_.join();
  }
  GraceContext(const GraceContext&) = delete;
  GraceContext& operator=(const GraceContext&) = delete;

  const Context& context() const { return ctx_; }

 private:
  Context ctx_;  // a root: only the timer (or the end of the send) cancels it
  std::thread timer_;
};

// The envelope, or nullopt when the body is not one (not JSON, not an object,
// or a field of the wrong type).
std::optional<TgResponse> decodeEnvelope(std::string_view body) {
  auto tree = parseJson(body);
  if (!tree || !tree->is_object()) return std::nullopt;
  TgResponse r;
  RecordDecoder d("response");
  d.field("ok", &r.OK)
      .field("description", &r.Description)
      .field("error_code", &r.ErrorCode)
      .field("result",
             [&r](const Json& v, const std::string&) -> Status {
               r.Result = v;
               return {};
             })
      .field("parameters", [&r](const Json& v, const std::string& name) -> Status {
        RecordDecoder p(name);
        p.field("retry_after", &r.RetryAfter);
        return v.is_object() || v.is_null() ? p.decode(v)
                                            : fail(unmarshalTypeError(v, name, "parameters"));
      });
  if (!d.decode(*tree)) return std::nullopt;
  return r;
}

}  // namespace

std::string encodeForm(const FormParams& params) {
  std::string body;
  for (const auto& [key, values] : params) {
    for (const std::string& value : values) {
      if (!body.empty()) body.push_back('&');
      body.append(queryEscape(key)).push_back('=');
      body.append(queryEscape(value));
    }
  }
  return body;
}

Status checkAPIBase(std::string_view base) {
  const std::string shown = quote(maskURL(base));
  const std::optional<std::string> scheme = urlScheme(base);
  if (!scheme || !urlHost(base)) {
    return failf("{}={} is not an http or https URL with a host", kTelegramAPIBaseEnv, shown);
  }
  if (*scheme == "https") return {};
  if (*scheme == "http") {
    if (hasLoopbackHost(base)) return {};
    return failf(
        "{}={}: plain http is accepted only for a loopback host (127.0.0.0/8, ::1, localhost), "
        "since every request carries the bot token; use https",
        kTelegramAPIBaseEnv, shown);
  }
  return failf("{}={}: the scheme must be https (or http for a loopback host)", kTelegramAPIBaseEnv,
               shown);
}

Result<std::string> telegramAPIBase() {
  const char* env = std::getenv(std::string(kTelegramAPIBaseEnv).c_str());
  std::string base = env && *env ? env : std::string(kDefaultTelegramAPIBase);
  while (base.ends_with('/')) base.pop_back();
  ZELKO_RETURN_IF_ERROR(checkAPIBase(base));
  return base;
}

namespace {

// Where this bot's calls go: the origin, "/bot" and the token (path-escaped,
// so a token with "/", "?" or "#" in it cannot change which URL is asked).
Result<std::string> botBase(std::string_view origin, std::string_view token) {
  if (origin.empty()) origin = kDefaultTelegramAPIBase;
  ZELKO_RETURN_IF_ERROR(checkAPIBase(origin));
  return std::string(origin) + "/bot" + pathEscape(token);
}

}  // namespace

BotApi::BotApi(std::string_view token, std::string_view origin,
               std::unique_ptr<HttpClient> client, const Clock& clock)
    : base_(botBase(origin, token)),
      redactor_(Redactor::SecretsOnly().hideSecret(token, kTokenRedacted)),
      client_(std::move(client)),
      clock_(clock) {}

Status BotApi::ready() const {
  if (!base_) return fail(base_.error());
  return {};
}

std::string BotApi::redact(std::string_view text) const { return redactor_(text); }

Error BotApi::redactErr(const Error& err) const {
  return Error(redact(err.message()), err.kind(), err.errnum());
}

BotApi::Exchange BotApi::exchange(const Context& ctx, std::string_view method,
                                  const FormParams& params) const {
  // No request goes to an origin that was refused.
  if (!base_) return {0, fail(base_.error())};
  HttpRequest request{
      .method = "POST",
      .url = *base_ + "/" + std::string(method),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = encodeForm(params),
  };
  auto response = client_->Send(request, ctx);
  if (!response) return {0, fail(redactErr(response.error()))};
  auto envelope = decodeEnvelope(response->body);
  if (!envelope) {
    // Redacted before the cut, so no part of a token survives the cut.
    const std::string body = redact(response->body);
    return {response->status,
            failf("telegram {}: bad response: {}", method, firstRunes(body, 200))};
  }
  return {response->status, std::move(*envelope)};
}

Result<TgResponse> BotApi::accepted(std::string_view method, Exchange x) const {
  ZELKO_ASSIGN_OR_RETURN(TgResponse r, std::move(x.envelope));
  if (!r.OK) return fail(Error(redact(fmt::format("telegram {}: {}", method, r.Description))));
  return r;
}

Result<TgResponse> BotApi::api(const Context& ctx, std::string_view method,
                               const FormParams& params) const {
  return accepted(method, exchange(ctx, method, params));
}

Status BotApi::chatAction(const Context& ctx, int64_t chat_id, std::string_view action) const {
  const FormParams params = {{"chat_id", {std::to_string(chat_id)}},
                             {"action", {std::string(action)}}};
  if (Result<TgResponse> r = api(ctx, "sendChatAction", params); !r) return fail(r.error());
  return {};
}

Status BotApi::sendPiece(const Context& ctx, int64_t chat_id, std::string_view piece) const {
  const FormParams params = {{"chat_id", {std::to_string(chat_id)}},
                             {"text", {std::string(piece)}}};
  const auto give_up_at = std::chrono::steady_clock::now() + kTransientBudget;
  size_t transient = 0;  // tries made again after no response or a server error
  for (int rate_limited = 1;;) {
    Exchange x = exchange(ctx, "sendMessage", params);
    if (x.envelope && x.envelope->OK) return {};
    nanoseconds pause{};
    Error failure;
    if (x.envelope) {
      const TgResponse& r = *x.envelope;
      failure = Error(redact(fmt::format("telegram sendMessage: {}", r.Description)));
      if (r.ErrorCode == 429 || r.RetryAfter > 0) {
        // A rate limit is Telegram asking for patience, not refusing the
        // text: dropping the piece would cut the reply short.
        if (rate_limited++ == kMaxSendAttempts) return fail(failure);
        pause = std::min<nanoseconds>(std::chrono::seconds(std::max<int64_t>(r.RetryAfter, 1)),
                                      kMaxRetryAfter);
      } else if (r.ErrorCode < 500 && x.status < 500) {
        return fail(failure);  // refused for the text or the chat: the same again
      }
    } else {
      failure = x.envelope.error();
      // A reply that is not an envelope from a server that is not failing
      // would come the same way again; so would a cancellation.
      if ((x.status != 0 && x.status < 500) || ctx.cancelled()) return fail(failure);
    }
    if (pause == nanoseconds::zero()) {
      if (transient == kTransientWaits.size()) return fail(failure);
      pause = kTransientWaits[transient++];
      if (std::chrono::steady_clock::now() + pause > give_up_at) return fail(failure);
    }
    if (!clock_.sleep(ctx, pause)) return fail(failure);
  }
}

std::vector<std::string> replyPieces(std::string_view text) {
  // Only valid UTF-8 is cut safely: a run of stray continuation bytes gives
  // the character-boundary cut nothing to stop at, and Telegram refuses such
  // bytes anyway.
  const std::string valid = toValidUtf8(text);
  std::vector<std::string> pieces;
  for (std::string_view rest = valid; !rest.empty();) {
    const std::string_view piece = truncateRunes(rest, kMaxPieceBytes);
    pieces.emplace_back(piece);
    rest.remove_prefix(piece.size());
  }
  return pieces;
}

Status BotApi::send(const Context& ctx, int64_t chat_id, std::string_view text,
                    nanoseconds grace) const {
  std::optional<GraceContext> graced;
  if (grace > nanoseconds::zero()) graced.emplace(ctx, grace);
  const Context& use = graced ? graced->context() : ctx;
  for (const std::string& piece : replyPieces(redact(text))) {
    if (Status s = sendPiece(use, chat_id, piece); !s) {
      logf("telegram send to {} failed: {}", chat_id, s.error().message());
      return s;
    }
  }
  return {};
}

}  // namespace zelko::channel
