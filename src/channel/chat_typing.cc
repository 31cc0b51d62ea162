#include "channel/chat_typing.h"

#include "base/logger.h"

namespace zelko::channel {

ChatTyping::ChatTyping(const BotApi& api, const Context& ctx, int64_t chat_id,
                       std::atomic<bool>& failure_logged, std::chrono::nanoseconds interval)
    : ctx_(ctx.withCancel()) {
  thread_ = std::jthread(
      [this, &api, chat_id, &failure_logged, interval] { run(api, chat_id, failure_logged, interval); });
}

ChatTyping::~ChatTyping() {
  ctx_.cancel();  // ends the wait, and a call in flight
  thread_.join();
}

void ChatTyping::run(const BotApi& api, int64_t chat_id, std::atomic<bool>& failure_logged,
                     std::chrono::nanoseconds interval) const {
  do {
    Status s = api.chatAction(ctx_, chat_id, "typing");
    // A failure because the turn ended is no failure; the first real one is
    // worth a line (the error is redacted by the Bot API layer).
    if (!s && !ctx_.cancelled() && !failure_logged.exchange(true)) {
      logf("telegram: typing indicator for chat {} not shown ({}); further failures are not logged",
           chat_id, s.error().message());
    }
  } while (ctx_.wait_for(interval));
}

}  // namespace zelko::channel
