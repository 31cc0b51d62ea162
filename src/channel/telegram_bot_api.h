#pragma once

// The one way the bot talks to the Telegram Bot API: a form-encoded POST to
// "<origin>/bot<token>/<method>" whose reply envelope, not the HTTP status,
// decides success. Replies go out in pieces Telegram accepts. The bot token
// sits in every request URL, so every text that leaves here (errors, log
// lines, chat messages) has it replaced by "<bot-token-redacted>" first.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/redact.h"

namespace zelko::channel {

// The public Bot API origin, and the environment variable that replaces it
// (scheme, host and optional port, e.g. "http://127.0.0.1:8081").
inline constexpr std::string_view kDefaultTelegramAPIBase = "https://api.telegram.org";
inline constexpr std::string_view kTelegramAPIBaseEnv = "ZELKO_TELEGRAM_API_BASE";
inline constexpr std::string_view kTokenRedacted = "<bot-token-redacted>";

// The longest piece of a reply, in bytes (Telegram's limit is 4,096
// characters; bytes are the safe measure).
inline constexpr size_t kMaxPieceBytes = 4000;
// The most of a reply body read; the rest is never read.
inline constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;

// Form parameters of a call: keys to lists of values.
using FormParams = std::map<std::string, std::vector<std::string>>;

// The envelope of every Bot API reply.
struct TgResponse {
  bool OK = false;
  std::string Description;
  Json Result;  // null when absent
  // Set on refusals: Telegram's error code, and how many seconds a rate
  // limit (429) asks the caller to wait (0 when not said).
  int64_t ErrorCode = 0;
  int64_t RetryAfter = 0;
};

// The pieces a reply is sent in: `text` with every byte that is not valid
// UTF-8 replaced by U+FFFD (Telegram refuses such text), cut into pieces of
// at most kMaxPieceBytes bytes at character boundaries. No piece is empty,
// and together they are the repaired text; an empty text gives none.
std::vector<std::string> replyPieces(std::string_view text);

// The body of a form-encoded request: keys in ascending order, each value
// escaped as in a query string (space as "+"), "k=v" pairs joined by "&".
std::string encodeForm(const FormParams& params);

// The origin in front of "/bot": $ZELKO_TELEGRAM_API_BASE when set and not
// empty (a trailing "/" dropped), else kDefaultTelegramAPIBase. Fails as
// checkAPIBase does.
Result<std::string> telegramAPIBase();

// Whether the bot token may be sent to `base`: https to any host, plain http
// only to a loopback host (a Bot API server on this machine), since anyone on
// the path of a plain request reads the token in its URL. Errors name the
// variable and show the value (credentials masked): not an http(s) URL with a
// host; plain http to another host; another scheme.
Status checkAPIBase(std::string_view base);

// The HTTP client options the bot is built with: a 70-second limit per
// request, which covers the 50-second long poll, and bodies read up to
// kMaxResponseBytes.
inline constexpr HttpClientOptions kBotApiHttpOptions{.timeout = std::chrono::seconds(70),
                                                      .max_body_bytes = kMaxResponseBytes};

// One bot's view of the Bot API. Thread-safe: the poller and the worker call
// it at the same time.
class BotApi {
 public:
  // `origin` is the origin in front of "/bot"; empty means
  // kDefaultTelegramAPIBase. A refused origin (checkAPIBase) is kept as the error of every
  // call, and it is never sent a request. Waits between tries of a piece are
  // taken on `clock`, which must outlive this object. Does no I/O.
  BotApi(std::string_view token, std::string_view origin, std::unique_ptr<HttpClient> client,
         const Clock& clock);

  // Why no call can be made (an origin that was refused), or success.
  Status ready() const;

  // One call as it went: the HTTP status (0 when no response came) and the
  // envelope, "ok": false included; the envelope is an error only for
  // transport failures and replies that are not envelopes.
  struct Exchange {
    int status = 0;
    Result<TgResponse> envelope;
  };
  Exchange exchange(const Context& ctx, std::string_view method, const FormParams& params) const;

  // The envelope of a successful exchange, or the error api() reports.
  Result<TgResponse> accepted(std::string_view method, Exchange x) const;

  // One Bot API call. Errors (token redacted, no cause kept): the transport's,
  // "telegram METHOD: bad response: BODY" (first 200 characters of the body)
  // when the reply is not an envelope, and "telegram METHOD: DESCRIPTION"
  // when the envelope says "ok": false. The HTTP status is not looked at.
  Result<TgResponse> api(const Context& ctx, std::string_view method,
                         const FormParams& params) const;

  // Shows `action` ("typing") in a chat for a few seconds, or until the bot's
  // next message: one sendChatAction call, errors as api() reports them.
  Status chatAction(const Context& ctx, int64_t chat_id, std::string_view action) const;

  // Sends `text` (token redacted) to a chat in the pieces of replyPieces;
  // nothing for an empty text. A piece refused for a rate limit is sent again
  // after the wait Telegram asks for (5 tries at most); a piece that got no
  // response or a server error (5xx) is sent again after 1, 2, 4 and 8
  // seconds, while less than 30 seconds have passed. The first piece that
  // fails for good stops the rest; it is logged ("telegram send to CHAT
  // failed: ...") and returned.
  //
  // With `grace` > 0 the cancellation of `ctx` does not cut the sending
  // short: a request in flight when it comes is completed, not abandoned and
  // made again (the chat would read it twice), and the pieces left go out,
  // all within `grace` of the cancellation (or of the call, if `ctx` was
  // cancelled before). A finished turn's reply is not lost to a stop.
  Status send(const Context& ctx, int64_t chat_id, std::string_view text,
              std::chrono::nanoseconds grace = std::chrono::nanoseconds::zero()) const;

  // The text, or the error's text as a new error without its cause, with
  // every form of the bot token (as written, and percent-encoded as in a URL
  // or a form) replaced by "<bot-token-redacted>". No-op for a token shorter
  // than 8 bytes (no real token is; see base/redact.h).
  std::string redact(std::string_view text) const;
  Error redactErr(const Error& err) const;

 private:
  Status sendPiece(const Context& ctx, int64_t chat_id, std::string_view piece) const;

  // origin + "/bot" + token (path-escaped), or why the origin was refused
  const Result<std::string> base_;
  const Redactor redactor_;  // the token's forms
  const std::unique_ptr<HttpClient> client_;
  const Clock& clock_;
};

}  // namespace zelko::channel
