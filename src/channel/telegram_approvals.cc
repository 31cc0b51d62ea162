// The question table. A question's answer is handed over once, under the
// table's lock, by whoever takes the question out of the table; the asker
// reads it under the same lock when it retires the question. So an answer the
// poller reported as consumed is always the one the asker gets.

#include "channel/telegram_approvals.h"

#include <condition_variable>
#include <optional>
#include <utility>
#include <vector>

#include "base/cancellable_wait.h"
#include "base/crypto.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/unicode.h"
#include "channel/sanitize.h"

namespace zelko::channel {
namespace {

using std::chrono::nanoseconds;

std::string_view decisionWord(std::string_view w) {
  if (w == "y" || w == "yes" || w == "approve") return "allow";
  if (w == "n" || w == "no" || w == "deny") return "deny";
  return {};
}

}  // namespace

std::string newNonce() {
  if (auto hex = randomHex(4)) return *hex;
  const auto ns =
      std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return std::to_string(ns % 100000);
}

// One question and the one answer it can get: given at most once, waited for
// by the asker alone.
struct Approvals::Question {
  explicit Question(int64_t chat) : chat_id(chat) {}

  // Keeps the first answer and wakes the asker.
  void give(policy::Answer a) {
    {
      std::lock_guard lock(mu);
      if (!answer) answer = a;
    }
    cv.notify_all();
  }

  std::optional<policy::Answer> given() {
    std::lock_guard lock(mu);
    return answer;
  }

  // Waits until the answer is given, `limit` passes or `stop` is cancelled.
  void wait(const Context& stop, nanoseconds limit) {
    waitUnlessCancelled(
        stop, mu, cv, std::chrono::steady_clock::now() + limit,
        [this] { return answer.has_value(); }, [] {});
  }

  const int64_t chat_id;
  std::mutex mu;  // guards answer
  std::condition_variable cv;
  std::optional<policy::Answer> answer;
};

Approvals::Approvals(const BotApi& api, nanoseconds answer_within, nanoseconds prompt_within)
    : api_(api), answer_within_(answer_within), prompt_within_(prompt_within) {}

Approvals::~Approvals() = default;

policy::Answer Approvals::ApproveFor(const Context& stop, int64_t chat_id, std::string_view title,
                                     std::string_view detail) {
  if (chat_id == 0) return policy::Answer::kUnavailable;
  auto question = std::make_shared<Question>(chat_id);
  std::string code;
  {
    std::lock_guard lock(mu_);
    // The fallback code has only 100,000 values; never hand out one in use.
    do {
      code = newNonce();
    } while (pending_.contains(code));
    pending_.emplace(code, question);
  }
  // Takes the question out if it is still there and reads the answer under
  // the same lock, so an answer is either taken into account or never
  // consumed. Without an answer, the wait ended by the stop or by time.
  auto finish = [&]() -> policy::Answer {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(code); it != pending_.end() && it->second == question) {
      pending_.erase(it);
    }
    if (auto answer = question->given()) return *answer;
    return stop.cancelled() ? policy::Answer::kCancelled : policy::Answer::kExpired;
  };

  const std::string prompt = fmt::format(
      "⚠ approval needed — {}\n\n{}\n\nReply exactly:  yes {}\n(expires in 2 minutes; anything "
      "else denies)",
      title, sanitizeDetail(detail), code);
  if (Status s = api_.send(stop.withTimeout(prompt_within_), chat_id, prompt); !s) {
    logf("telegram: approval prompt to {} failed to send: {}", chat_id, s.error().message());
    const policy::Answer ended = finish();
    return ended == policy::Answer::kCancelled ? ended : policy::Answer::kUnavailable;
  }
  question->wait(stop, answer_within_);
  return finish();
}

bool Approvals::answerApproval(int64_t chat_id, std::string_view text) {
  const std::string lowered = toLowerUnicode(text);
  const std::vector<std::string_view> words = splitFields(lowered);
  const std::string_view decision = words.size() >= 2 ? decisionWord(words[0]) : "";
  std::lock_guard lock(mu_);
  auto it = decision.empty() ? pending_.end() : pending_.find(words[1]);
  if (it != pending_.end() && it->second->chat_id == chat_id) {
    it->second->give(decision == "allow" ? policy::Answer::kApproved : policy::Answer::kDenied);
    pending_.erase(it);
    return true;
  }
  // Anything else from the chat denies what waits there: the operator wrote
  // something other than the answer, and the worker, held by the question,
  // could not take the message up until it expired.
  std::erase_if(pending_, [&](const auto& entry) {
    if (entry.second->chat_id != chat_id) return false;
    entry.second->give(policy::Answer::kDenied);
    return true;
  });
  return false;
}

bool Approvals::waiting() {
  std::lock_guard lock(mu_);
  return !pending_.empty();
}

policy::Verdict ChatApprover::Approve(std::string_view title, std::string_view detail) {
  return approvals_.ApproveFor(stop_, chat_id_, title, detail);
}

}  // namespace zelko::channel
