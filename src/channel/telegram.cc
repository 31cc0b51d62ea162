// Bot API calls, reply sending and chat approvals. Redaction happens where a
// text is made, not where it is printed: every error leaving this file is a
// new error holding only redacted text, so nothing can reach the token by
// unwrapping a cause (transport errors quote the request URL, which holds it).

#include "channel/telegram.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/crypto.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/utf8.h"
#include "channel/sanitize.h"
#include "channel/spool.h"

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

std::string_view decisionWord(std::string_view w) {
  if (w == "y" || w == "yes" || w == "approve") return "allow";
  if (w == "n" || w == "no" || w == "deny") return "deny";
  return {};
}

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

std::string newNonce() {
  if (auto hex = randomHex(4)) return *hex;
  const auto ns = std::chrono::duration_cast<nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(ns % 100000);
}

nanoseconds randDuration(nanoseconds n) {
  if (n.count() <= 0) return nanoseconds::zero();
  auto r = randomBelow(static_cast<uint64_t>(n.count()));
  if (!r) return n / 2;
  return nanoseconds(static_cast<int64_t>(*r));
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

int64_t offsetAfter(int64_t id) { return id < std::numeric_limits<int64_t>::max() ? id + 1 : id; }

namespace {

// Where this bot's calls go: the origin, "/bot" and the token (path-escaped,
// so a token with "/", "?" or "#" in it cannot change which URL is asked).
Result<std::string> botBase(const TelegramOptions& options, std::string_view token) {
  std::string origin = options.api_base;
  if (origin.empty()) {
    ZELKO_ASSIGN_OR_RETURN(origin, telegramAPIBase());
  } else {
    ZELKO_RETURN_IF_ERROR(checkAPIBase(origin));
  }
  return origin + "/bot" + pathEscape(token);
}

}  // namespace

policy::Verdict ChatApprover::Approve(std::string_view title, std::string_view detail) {
  return t_.ApproveFor(chat_id_, title, detail);
}

// One question waiting for its answer. `answer` is written only under the
// channel's mu_, by whoever removes the entry from pending_.
struct Telegram::Approval {
  int64_t chat_id = 0;
  Context answered;  // cancelled when the answer is in (or the run stops)
  std::optional<policy::Answer> answer;
};

Telegram::Telegram(config::TelegramConfig cfg, kernel::TurnHandler& kernel, std::string data_dir,
                   TelegramOptions options)
    : cfg_(std::move(cfg)),
      kernel_(kernel),
      client_(NewCurlHttpClient(
          {.timeout = std::chrono::seconds(70), .max_body_bytes = kMaxResponseBytes})),
      base_(botBase(options, cfg_.BotToken)),
      token_(cfg_.BotToken),
      redactor_(Redactor::SecretsOnly().hideSecret(cfg_.BotToken, kTokenRedacted)),
      data_dir_(std::move(data_dir)),
      options_(std::move(options)) {}

Telegram::~Telegram() = default;

std::unique_ptr<Telegram> NewTelegram(config::TelegramConfig cfg, kernel::TurnHandler& kernel,
                                      std::string data_dir, TelegramOptions options) {
  return std::unique_ptr<Telegram>(
      new Telegram(std::move(cfg), kernel, std::move(data_dir), std::move(options)));
}

std::string Telegram::redact(std::string_view text) const { return redactor_(text); }

Error Telegram::redactErr(const Error& err) const {
  return Error(redact(err.message()), err.kind(), err.errnum());
}

bool Telegram::wait(const Context& ctx, nanoseconds d) const {
  return options_.sleep ? options_.sleep(ctx, d) : ctx.wait_for(d);
}

Telegram::Exchange Telegram::call(const Context& ctx, std::string_view method,
                                  const FormParams& params) {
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

Result<TgResponse> Telegram::accepted(std::string_view method, Exchange x) const {
  ZELKO_ASSIGN_OR_RETURN(TgResponse r, std::move(x.envelope));
  if (!r.OK) return fail(Error(redact(fmt::format("telegram {}: {}", method, r.Description))));
  return r;
}

Result<TgResponse> Telegram::api(const Context& ctx, std::string_view method,
                                 const FormParams& params) {
  return accepted(method, call(ctx, method, params));
}

Status Telegram::sendPiece(const Context& ctx, int64_t chat_id, std::string_view piece) {
  const FormParams params = {{"chat_id", {std::to_string(chat_id)}},
                             {"text", {std::string(piece)}}};
  const auto give_up_at = std::chrono::steady_clock::now() + kTransientBudget;
  size_t transient = 0;  // tries made again after no response or a server error
  for (int rate_limited = 1;;) {
    Exchange x = call(ctx, "sendMessage", params);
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
    if (!wait(ctx, pause)) return fail(failure);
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

Status Telegram::send(const Context& ctx, int64_t chat_id, std::string_view text,
                      nanoseconds grace) {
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

policy::Answer Telegram::ApproveFor(int64_t chat_id, std::string_view title,
                                    std::string_view detail) {
  if (chat_id == 0) return policy::Answer::kUnavailable;
  auto approval = std::make_shared<Approval>();
  approval->chat_id = chat_id;
  approval->answered = run_ctx_.withCancel();
  std::string code;
  {
    std::lock_guard lock(mu_);
    // The fallback code has only 100,000 values; never hand out one in use.
    do {
      code = newNonce();
    } while (pending_.contains(code));
    pending_.emplace(code, approval);
  }
  // Removes the entry if it is still this approval's and reads the answer
  // under the same lock, so an answer is either taken into account or never
  // consumed. Without an answer, the wait ended by the stop or by time.
  auto finish = [&]() -> policy::Answer {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(code); it != pending_.end() && it->second == approval) {
      pending_.erase(it);
    }
    if (approval->answer) return *approval->answer;
    return run_ctx_.cancelled() ? policy::Answer::kCancelled : policy::Answer::kExpired;
  };

  const std::string prompt = fmt::format(
      "⚠ approval needed — {}\n\n{}\n\nReply exactly:  yes {}\n(expires in 2 minutes; anything "
      "else denies)",
      title, sanitizeDetail(detail), code);
  if (Status s = send(run_ctx_.withTimeout(options_.prompt_timeout), chat_id, prompt); !s) {
    logf("telegram: approval prompt to {} failed to send: {}", chat_id, s.error().message());
    const policy::Answer ended = finish();
    return ended == policy::Answer::kCancelled ? ended : policy::Answer::kUnavailable;
  }
  // Ends early on the answer, or when the run stops: a stopping bot denies
  // rather than hold its shutdown for the rest of the two minutes.
  approval->answered.wait_for(options_.approval_timeout);
  return finish();
}

bool Telegram::answerApproval(int64_t chat_id, std::string_view text) {
  const std::string lowered = toLowerUnicode(text);
  const std::vector<std::string_view> words = splitFields(lowered);
  const std::string_view decision = words.size() >= 2 ? decisionWord(words[0]) : "";
  std::vector<std::shared_ptr<Approval>> ended;
  bool consumed = false;
  {
    std::lock_guard lock(mu_);
    auto it = decision.empty() ? pending_.end() : pending_.find(words[1]);
    if (it != pending_.end() && it->second->chat_id == chat_id) {
      it->second->answer =
          decision == "allow" ? policy::Answer::kApproved : policy::Answer::kDenied;
      ended.push_back(it->second);
      pending_.erase(it);
      consumed = true;
    } else {
      // Anything else from the chat denies what waits there: the operator
      // wrote something other than the answer, and the worker, held by the
      // question, could not take the message up until it expired.
      for (auto p = pending_.begin(); p != pending_.end();) {
        if (p->second->chat_id != chat_id) {
          ++p;
          continue;
        }
        p->second->answer = policy::Answer::kDenied;
        ended.push_back(p->second);
        p = pending_.erase(p);
      }
    }
  }
  for (const auto& approval : ended) approval->answered.cancel();
  return consumed;
}

}  // namespace zelko::channel
