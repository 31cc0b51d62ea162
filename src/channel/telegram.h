#pragma once

// The Telegram channel: the bot that `zelko run` keeps alive. It long-polls
// the Bot API (telegram_bot_api.h), admits messages from allowlisted chats,
// hands approval answers to the questions waiting for them
// (telegram_approvals.h) and makes every other message durable in the spool
// (spool.h) before Telegram may forget it; one worker hands the spooled
// messages to the kernel in order and sends the replies.
//
// Threads: Run polls on the caller's thread and starts one worker that hands
// spooled messages to the kernel; an approval asked during a turn blocks the
// worker while the poller goes on receiving its answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "channel/chat_typing.h"
#include "channel/spool.h"
#include "channel/telegram_approvals.h"
#include "channel/telegram_bot_api.h"
#include "config/config.h"
#include "kernel/turn_handler.h"

namespace zelko::channel {

class Spool;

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

// A uniformly random duration in [0, n) from the cryptographic source; 0 for
// n <= 0, and n / 2 should the source fail.
std::chrono::nanoseconds randDuration(std::chrono::nanoseconds n);

// Knobs with production defaults; tests shorten the waits.
struct TelegramOptions {
  // The origin in front of "/bot"; empty means kDefaultTelegramAPIBase.
  // Checked (checkAPIBase): a refused origin is never sent a request.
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
  // How often "typing…" is sent again to a chat while its turn runs.
  std::chrono::nanoseconds typing_interval = kTypingInterval;
  // The long-poll time asked of getUpdates, in seconds.
  int poll_timeout_seconds = 50;
  // Called on the poll thread after every getUpdates exchange that did not
  // end the run, with whether the Bot API accepted it: the sign of life a
  // service manager watches. Empty: nothing is called.
  std::function<void(bool accepted)> polled;
};

class Telegram {
 public:
  // The channel for `cfg` (the telegram section), handing messages to `kernel`
  // (which must outlive it) and spooling them in `data_dir`. It talks through
  // HttpClient::New(kBotApiHttpOptions) and waits its back-offs on `clock`,
  // which must outlive it. Does no I/O.
  static std::unique_ptr<Telegram> New(config::TelegramConfig cfg, kernel::TurnHandler& kernel,
                                       std::string data_dir, TelegramOptions options = {},
                                       const Clock& clock = systemClock());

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
  // of at most 5 minutes, waited on the clock. Call once.
  //
  // A turn the stop cuts short is handled again after a restart only when no
  // tool call of it ran (TurnOutcome::tool_started); otherwise its message
  // is committed and the operator gets the turn's closing text.
  Status Run(const Context& ctx);

 private:
  Telegram(config::TelegramConfig cfg, kernel::TurnHandler& kernel, std::string data_dir,
           TelegramOptions options, const Clock& clock);

  enum class Next { kPoll, kBackOff };
  // Polls until `ctx` is cancelled (success) or the token is refused.
  Status pollLoop(const Context& ctx, int64_t offset);
  // One getUpdates result; kBackOff when the next poll should wait.
  Next handleBatch(const Json& result, int64_t& offset);
  void logUnreadable(const Json& raw, const DecodedUpdate& d);
  // One update: a message to spool joins `batch`; false when the batch had
  // to be spooled first (before an approval answer) and could not be.
  bool handleUpdate(const TgUpdate& u, int64_t& offset, std::vector<SpoolItem>& batch);
  // Spools `batch` with one flush and empties it; on failure the offset
  // points at its first update again, so Telegram keeps it and the rest.
  bool spoolBatch(std::vector<SpoolItem>& batch, int64_t& offset);
  void drain(const Context& ctx);
  bool handleSpooled(const Context& ctx, int64_t chat_id, const std::string& text);
  bool handle(const Context& ctx, int64_t chat_id, const std::string& text);

  const config::TelegramConfig cfg_;
  kernel::TurnHandler& kernel_;
  const std::string data_dir_;
  const TelegramOptions options_;
  const Clock& clock_;  // the poller's back-off waits
  const BotApi api_;
  Approvals approvals_;

  std::unique_ptr<Spool> spool_;  // opened by Run
  // The last update without a readable id that was logged, so that one the
  // server keeps sending is logged once. Poll thread only.
  std::string last_unreadable_;
  // Whether a failed "typing…" has been logged; worker's typing threads.
  std::atomic<bool> typing_failure_logged_{false};
};

}  // namespace zelko::channel
