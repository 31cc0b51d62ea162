#pragma once

// "typing…" in a Telegram chat while the bot works on a message. Telegram
// shows a chat action for about five seconds, so it is sent again every few
// seconds for as long as the turn runs. It is a courtesy: a call that fails
// changes nothing but the display, and is not retried or reported beyond
// one log line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/context.h"
#include "channel/telegram_bot_api.h"

namespace zelko::channel {

// How often the action is sent again; Telegram clears it after about 5 s.
inline constexpr std::chrono::nanoseconds kTypingInterval = std::chrono::seconds(4);

class ChatTyping {
 public:
  // Sends "typing" to `chat_id` at once on a thread of its own, then every
  // `interval`, until destroyed or until `ctx` is cancelled. `api` and
  // `failure_logged` (set once the first failure has been logged, so that a
  // Bot API that never accepts the action is logged once, not every few
  // seconds) are borrowed and must outlive this object.
  ChatTyping(const BotApi& api, const Context& ctx, int64_t chat_id,
             std::atomic<bool>& failure_logged, std::chrono::nanoseconds interval = kTypingInterval);
  // Stops: a call in flight is abandoned, and the thread is joined before
  // this returns.
  ~ChatTyping();
  ChatTyping(const ChatTyping&) = delete;
  ChatTyping& operator=(const ChatTyping&) = delete;

 private:
  void run(const BotApi& api, int64_t chat_id, std::atomic<bool>& failure_logged,
           std::chrono::nanoseconds interval) const;

  const Context ctx_;  // the turn's, cancelled by the destructor
  std::jthread thread_;
};

}  // namespace zelko::channel
