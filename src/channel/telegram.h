#pragma once

// The Telegram channel: the bot that `zelko run` keeps alive. One request
// primitive carries every Bot API call (a form-encoded POST whose reply
// envelope decides success), replies go out in pieces Telegram accepts, and
// a command that needs the operator's consent is put to the chat with a
// one-time code that only an answer from that chat can redeem. The bot token
// sits in every request URL, so every text that leaves this channel (errors,
// log lines, chat messages) has it replaced by "<bot-token-redacted>" first.
//
// Threads: Run polls on the caller's thread and starts one worker that hands
// spooled messages to the kernel; an approval asked during a turn blocks the
// worker while the poller goes on receiving its answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/redact.h"
#include "config/config.h"
#include "kernel/turn_handler.h"
#include "policy/approver.h"

namespace zelko::channel {

class Spool;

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

// One element of a getUpdates result, as far as the bot reads it.
struct TgUser {
  int64_t ID = 0;
  std::string Username;
};
struct TgChat {
  int64_t ID = 0;
  std::string Type;  // "private", "group", "supergroup", "channel"; may be absent
};
struct TgMessage {
  std::string Text;
  std::optional<TgUser> From;
  TgChat Chat;
};
struct TgUpdate {
  int64_t UpdateID = 0;
  std::optional<TgMessage> Message;
};

// One element of a getUpdates result: the update, or the decoder's error.
struct DecodedUpdate {
  // The update's id whenever it can be read, even when the rest cannot: the
  // bot still moves past an update it cannot use.
  std::optional<int64_t> id;
  Result<TgUpdate> update;
};

// Decodes a getUpdates result (a list; null is an empty list) element by
// element: an element of the wrong shape fails alone, with the decoder's
// message (fields named "result[INDEX]..."). Fails as a whole only when the
// result is not a list.
Result<std::vector<DecodedUpdate>> decodeUpdates(const Json& result);

// The offset that acknowledges update `id`: id + 1, or id itself for the
// largest id, which cannot be passed without overflowing.
int64_t offsetAfter(int64_t id);

// The pieces a reply is sent in: `text` with every byte that is not valid
// UTF-8 replaced by U+FFFD (Telegram refuses such text), cut into pieces of
// at most kMaxPieceBytes bytes at character boundaries. No piece is empty,
// and together they are the repaired text; an empty text gives none.
std::vector<std::string> replyPieces(std::string_view text);

// The body of a form-encoded request: keys in ascending order, each value
// escaped as in a query string (space as "+"), "k=v" pairs joined by "&".
std::string encodeForm(const FormParams& params);

// A fresh one-time code: 8 lower-case hex digits from the cryptographic
// source, or, should that fail, the time in nanoseconds modulo 100,000.
std::string newNonce();

// A uniformly random duration in [0, n) from the cryptographic source; 0 for
// n <= 0, and n / 2 should the source fail.
std::chrono::nanoseconds randDuration(std::chrono::nanoseconds n);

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

// Knobs with production defaults; tests shorten the waits.
struct TelegramOptions {
  // The origin in front of "/bot"; empty means telegramAPIBase(). Checked
  // like it (checkAPIBase): a refused origin is never sent a request.
  std::string api_base;
  // How long an approval waits for its answer.
  std::chrono::nanoseconds approval_timeout = std::chrono::minutes(2);
  // The limit for sending an approval prompt, independent of the turn.
  std::chrono::nanoseconds prompt_timeout = std::chrono::seconds(20);
  // How long a finished turn's reply (or closing text) may still take once
  // the run is stopping: a request in flight when the stop comes, and the
  // pieces after it, go on for this long.
  std::chrono::nanoseconds stop_reply_timeout = std::chrono::seconds(5);
  // How often the idle worker looks at the spool without being woken.
  std::chrono::nanoseconds worker_wake = std::chrono::seconds(2);
  // The long-poll time asked of getUpdates, in seconds.
  int poll_timeout_seconds = 50;
  // Waits between polls after a failure and before sending a piece again
  // (rate limit, server error, no response), with Context::wait_for's
  // contract (true when the whole wait elapsed). Empty means
  // Context::wait_for.
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
};

class Telegram;

// The Approver handed to the kernel with each message of one chat: asks in
// that chat. Called on the worker's thread.
class ChatApprover final : public policy::Approver {
 public:
  ChatApprover(Telegram& t, int64_t chat_id) : t_(t), chat_id_(chat_id) {}
  policy::Verdict Approve(std::string_view title, std::string_view detail) override;

 private:
  Telegram& t_;
  int64_t chat_id_;
};

class Telegram {
 public:
  Telegram(const Telegram&) = delete;
  Telegram& operator=(const Telegram&) = delete;
  ~Telegram();

  // The bot. Refuses at once, without network traffic, when the chat
  // allowlist or the bot token is empty. Opens the spool in the data
  // directory ("telegram: open spool: ..." on failure), starts the worker and
  // long-polls until `ctx` is cancelled; then waits for the worker to finish
  // the message in hand, closes the spool and returns the context's error.
  // A getUpdates refused with 401 or 404 (in the envelope's error_code or as
  // the HTTP status of a reply that is not a successful envelope) means the
  // bot token is wrong: the run ends the same way and returns
  // "telegram: the Bot API refused the bot token (...)". Other poll failures
  // never end it: they are logged and retried with a growing, jittered delay
  // of at most 5 minutes. Call once.
  //
  // A turn the stop cuts short is handled again after a restart only when no
  // tool call of it ran (TurnOutcome::tool_started); otherwise its message
  // is committed and the operator gets the turn's closing text.
  Status Run(const Context& ctx);

  // Asks the operator in `chat_id` and waits for the answer: kApproved or
  // kDenied for an answer with this approval's code from that chat, kDenied
  // too for any other message from that chat meanwhile (answerApproval);
  // kExpired when nothing comes within the approval time-out; kCancelled
  // when the run stops meanwhile; kUnavailable at once for chat 0 or when
  // the prompt cannot be sent.
  policy::Answer ApproveFor(int64_t chat_id, std::string_view title, std::string_view detail);

  // Used by the update loop and by tests; not part of the channel's contract.

  // One Bot API call. Errors (token redacted, no cause kept): the transport's,
  // "telegram METHOD: bad response: BODY" (first 200 characters of the body)
  // when the reply is not an envelope, and "telegram METHOD: DESCRIPTION"
  // when the envelope says "ok": false. The HTTP status is not looked at.
  Result<TgResponse> api(const Context& ctx, std::string_view method, const FormParams& params);

  // Sends `text` (token redacted) to a chat in the pieces of replyPieces;
  // nothing for an empty text. A piece refused
  // for a rate limit is sent again after the wait Telegram asks for (5 tries
  // at most); a piece that got no response or a server error (5xx) is sent
  // again after 1, 2, 4 and 8 seconds, while less than 30 seconds have
  // passed. The first piece that fails for good stops the rest; it is logged
  // ("telegram send to CHAT failed: ...") and returned.
  //
  // With `grace` > 0 the cancellation of `ctx` does not cut the sending
  // short: a request in flight when it comes is completed, not abandoned and
  // made again (the chat would read it twice), and the pieces left go out,
  // all within `grace` of the cancellation (or of the call, if `ctx` was
  // cancelled before). A finished turn's reply is not lost to a stop.
  Status send(const Context& ctx, int64_t chat_id, std::string_view text,
              std::chrono::nanoseconds grace = std::chrono::nanoseconds::zero());

  // True when `text` from `chat_id` answers a waiting approval of that chat
  // ("yes CODE", "n CODE", ...); the answer is then delivered and the code is
  // used up. Anything else is an ordinary message (false), and it denies
  // every approval still waiting in that chat, as the prompt says: the
  // operator has moved on. Thread-safe.
  bool answerApproval(int64_t chat_id, std::string_view text);

  // The text, or the error's text as a new error without its cause, with
  // every form of the bot token (as written, and percent-encoded as in a URL
  // or a form) replaced by "<bot-token-redacted>". No-op for a token shorter
  // than 8 bytes (no real token is; see base/redact.h).
  std::string redact(std::string_view text) const;
  Error redactErr(const Error& err) const;

 private:
  friend std::unique_ptr<Telegram> NewTelegram(config::TelegramConfig cfg,
                                               kernel::TurnHandler& kernel, std::string data_dir,
                                               TelegramOptions options);
  Telegram(config::TelegramConfig cfg, kernel::TurnHandler& kernel, std::string data_dir,
           TelegramOptions options);

  struct Approval;

  // One call: the HTTP status (0 when no response came) and the envelope,
  // "ok": false included; the envelope is an error only for transport
  // failures and replies that are not envelopes.
  struct Exchange {
    int status = 0;
    Result<TgResponse> envelope;
  };
  Exchange call(const Context& ctx, std::string_view method, const FormParams& params);
  // The refusal of the bot token that a getUpdates exchange shows, if any.
  static std::optional<Error> tokenRefused(const Exchange& x);
  // The envelope of a successful call, or the error api() reports.
  Result<TgResponse> accepted(std::string_view method, Exchange x) const;
  Status sendPiece(const Context& ctx, int64_t chat_id, std::string_view piece);
  bool wait(const Context& ctx, std::chrono::nanoseconds d) const;

  // The update loop (update_loop.cc).
  enum class Next { kPoll, kBackOff };
  // Polls until `ctx` is cancelled (success) or the token is refused.
  Status pollLoop(const Context& ctx, int64_t offset);
  // One getUpdates result; kBackOff when the next poll should wait.
  Next handleBatch(const Json& result, int64_t& offset);
  void logUnreadable(const Json& raw, const DecodedUpdate& d);
  bool handleUpdate(const TgUpdate& u, int64_t& offset);
  void drain(const Context& ctx);
  bool handleSpooled(const Context& ctx, int64_t chat_id, const std::string& text);
  bool handle(const Context& ctx, int64_t chat_id, const std::string& text);

  const config::TelegramConfig cfg_;
  kernel::TurnHandler& kernel_;
  const std::unique_ptr<HttpClient> client_;
  // origin + "/bot" + token (path-escaped), or why the origin was refused
  const Result<std::string> base_;
  const std::string token_;
  const Redactor redactor_;  // the token's forms

  const std::string data_dir_;
  const TelegramOptions options_;

  // The worker's context: cancelled when the bot stops, which also ends an
  // approval's wait. Set by Run before the worker starts; a never-cancelled
  // context before that.
  Context run_ctx_;
  std::unique_ptr<Spool> spool_;  // opened by Run
  // The last update without a readable id that was logged, so that one the
  // server keeps sending is logged once. Poll thread only.
  std::string last_unreadable_;

  std::mutex mu_;  // guards pending_
  std::map<std::string, std::shared_ptr<Approval>, std::less<>> pending_;
};

// The channel for `cfg` (the telegram section), handing messages to `kernel`
// (which must outlive it) and spooling them in `data_dir`. Its HTTP client has
// a 70-second limit per request, which covers the 50-second long poll. Does
// no I/O.
std::unique_ptr<Telegram> NewTelegram(config::TelegramConfig cfg, kernel::TurnHandler& kernel,
                                      std::string data_dir, TelegramOptions options = {});

}  // namespace zelko::channel
