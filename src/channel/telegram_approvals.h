#pragma once

// Chat approvals: a command that needs the operator's consent is put to the
// chat it came from with a one-time code, and only an answer carrying that
// code from that chat can redeem it. The worker asks and waits; the poller
// delivers the answers it reads, so the two meet only in the table of
// questions waiting here.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "channel/telegram_bot_api.h"
#include "policy/approver.h"

namespace zelko::channel {

// A fresh one-time code: 8 lower-case hex digits from the cryptographic
// source, or, should that fail, the time in nanoseconds modulo 100,000.
std::string newNonce();

// The questions waiting for an answer, each bound to one chat. Thread-safe.
class Approvals {
 public:
  // Prompts are sent through `api`, which must outlive this object.
  // `answer_within` is how long a question waits for its answer;
  // `prompt_within` limits the sending of the prompt, independent of the turn.
  Approvals(const BotApi& api, std::chrono::nanoseconds answer_within,
            std::chrono::nanoseconds prompt_within);
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;
  ~Approvals();

  // Asks the operator in `chat_id` and waits for the answer: kApproved or
  // kDenied for an answer with this question's code from that chat, kDenied
  // too for any other message from that chat meanwhile (answerApproval);
  // kExpired when nothing comes within `answer_within`; kCancelled when
  // `stop` is cancelled meanwhile (the run is stopping: it denies rather than
  // hold the shutdown); kUnavailable at once for chat 0 or when the prompt
  // cannot be sent. The code is retired however the question ends.
  policy::Answer ApproveFor(const Context& stop, int64_t chat_id, std::string_view title,
                            std::string_view detail);

  // True when `text` from `chat_id` answers a waiting question of that chat
  // ("yes CODE", "n CODE", ...); the answer is then delivered and the code is
  // used up. Anything else is an ordinary message (false), and it denies
  // every question still waiting in that chat, as the prompt says: the
  // operator has moved on.
  bool answerApproval(int64_t chat_id, std::string_view text);

  // Whether any question is waiting for its answer.
  bool waiting();

 private:
  struct Question;

  const BotApi& api_;
  const std::chrono::nanoseconds answer_within_;
  const std::chrono::nanoseconds prompt_within_;

  std::mutex mu_;  // guards pending_; taken before a question's own lock
  std::map<std::string, std::shared_ptr<Question>, std::less<>> pending_;
};

// The Approver handed to the kernel with each message of one chat: asks in
// that chat, and gives up when `stop` is cancelled. Called on the worker's
// thread.
class ChatApprover final : public policy::Approver {
 public:
  ChatApprover(Approvals& approvals, Context stop, int64_t chat_id)
      : approvals_(approvals), stop_(std::move(stop)), chat_id_(chat_id) {}
  policy::Verdict Approve(std::string_view title, std::string_view detail) override;

 private:
  Approvals& approvals_;
  const Context stop_;
  const int64_t chat_id_;
};

}  // namespace zelko::channel
