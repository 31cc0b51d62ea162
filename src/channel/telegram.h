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

// Decodes a getUpdates result (a list; null is an empty list). One element of
// the wrong shape fails the whole list, with the decoder's message.
Result<std::vector<TgUpdate>> decodeUpdates(const Json& result);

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
// empty (a trailing "/" dropped), else kDefaultTelegramAPIBase.
std::string telegramAPIBase();

// Knobs with production defaults; tests shorten the waits.
struct TelegramOptions {
  // The origin in front of "/bot"; empty means telegramAPIBase().
  std::string api_base;
  // How long an approval waits for its answer.
  std::chrono::nanoseconds approval_timeout = std::chrono::minutes(2);
  // The limit for sending an approval prompt, independent of the turn.
  std::chrono::nanoseconds prompt_timeout = std::chrono::seconds(20);
  // The fresh limit for sending a finished turn's reply once the run is
  // stopping (the run's context is cancelled by then).
  std::chrono::nanoseconds stop_reply_timeout = std::chrono::seconds(5);
  // How often the idle worker looks at the spool without being woken.
  std::chrono::nanoseconds worker_wake = std::chrono::seconds(2);
  // The long-poll time asked of getUpdates, in seconds.
  int poll_timeout_seconds = 50;
  // Waits between polls after a failure and before retrying a rate-limited
  // piece, with Context::wait_for's contract (true when the whole wait
  // elapsed). Empty means Context::wait_for.
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
};

class Telegram;

// The Approver handed to the kernel with each message of one chat: asks in
// that chat. Called on the worker's thread.
class ChatApprover final : public policy::Approver {
 public:
  ChatApprover(Telegram& t, int64_t chat_id) : t_(t), chat_id_(chat_id) {}
  bool Approve(std::string_view title, std::string_view detail) override;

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
  // Poll failures never end it: they are logged and retried with a growing,
  // jittered delay of at most 5 minutes. Call once.
  Status Run(const Context& ctx);

  // Asks the operator in `chat_id` and waits for the answer. True only on an
  // explicit approval with this approval's code from that chat. Denies at
  // once for chat 0 or when the prompt cannot be sent; denies when no answer
  // comes within the approval time-out or when the run is stopped meanwhile.
  bool ApproveFor(int64_t chat_id, std::string_view title, std::string_view detail);

  // Used by the update loop and by tests; not part of the channel's contract.

  // One Bot API call. Errors (token redacted, no cause kept): the transport's,
  // "telegram METHOD: bad response: BODY" (first 200 characters of the body)
  // when the reply is not an envelope, and "telegram METHOD: DESCRIPTION"
  // when the envelope says "ok": false. The HTTP status is not looked at.
  Result<TgResponse> api(const Context& ctx, std::string_view method, const FormParams& params);

  // Sends `text` (token redacted) to a chat in the pieces of replyPieces;
  // nothing for an empty text. A piece refused
  // for a rate limit is sent again after the wait Telegram asks for. The
  // first piece that fails stops the rest; it is logged ("telegram send to
  // CHAT failed: ...") and returned. With `grace` > 0, pieces that are left
  // when `ctx` is (or becomes) cancelled go out under a fresh limit of that
  // length instead: a finished turn's reply is not lost to a stop.
  Status send(const Context& ctx, int64_t chat_id, std::string_view text,
              std::chrono::nanoseconds grace = std::chrono::nanoseconds::zero());

  // True when `text` from `chat_id` answers a waiting approval of that chat
  // ("yes CODE", "n CODE", ...); the answer is then delivered and the code is
  // used up. Anything else is an ordinary message. Thread-safe.
  bool answerApproval(int64_t chat_id, std::string_view text);

  // The text, or the error's text as a new error without its cause, with
  // every form of the bot token (as written, and percent-encoded as in a URL
  // or a form) replaced by "<bot-token-redacted>". No-op for an empty token.
  std::string redact(std::string_view text) const;
  Error redactErr(const Error& err) const;

 private:
  friend std::unique_ptr<Telegram> NewTelegram(config::TelegramConfig cfg,
                                               kernel::TurnHandler& kernel, std::string data_dir,
                                               TelegramOptions options);
  Telegram(config::TelegramConfig cfg, kernel::TurnHandler& kernel, std::string data_dir,
           TelegramOptions options);

  struct Approval;

  // The envelope of one call, "ok": false included; errors only for
  // transport failures and replies that are not envelopes.
  Result<TgResponse> call(const Context& ctx, std::string_view method, const FormParams& params);
  Status sendPiece(const Context& ctx, int64_t chat_id, std::string_view piece);
  bool wait(const Context& ctx, std::chrono::nanoseconds d) const;

  // The update loop (update_loop.cc).
  void pollLoop(const Context& ctx, int64_t offset);
  bool handleUpdate(const TgUpdate& u, int64_t& offset);
  void drain(const Context& ctx);
  bool handleSpooled(const Context& ctx, int64_t chat_id, const std::string& text);
  bool handle(const Context& ctx, int64_t chat_id, const std::string& text);

  const config::TelegramConfig cfg_;
  kernel::TurnHandler& kernel_;
  const std::unique_ptr<HttpClient> client_;
  const std::string base_;  // origin + "/bot" + token (path-escaped)
  const std::string token_;
  std::vector<std::string> token_forms_;  // what redact replaces, longest first
  const std::string data_dir_;
  const TelegramOptions options_;

  // The run's context: cancelled when the bot stops, which also ends an
  // approval's wait. Set by Run before the worker starts; a never-cancelled
  // context before that.
  Context run_ctx_;
  std::unique_ptr<Spool> spool_;  // opened by Run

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
