#pragma once

// The question "may this action proceed?" put to the operator. The terminal
// and the Telegram chat each implement it; the exec tool asks it for commands
// that the policy leaves to the operator. The answer says who decided, so the
// event log never records an operator's refusal that nobody gave.

#include <string_view>

namespace zelko::policy {

// How a question ended. Only kApproved lets the action proceed.
enum class Answer {
  kApproved,     // the operator explicitly approved
  kDenied,       // the operator answered, and it was not an approval
  kExpired,      // nobody answered within the time the channel allows
  kCancelled,    // the wait was ended because zelko is stopping
  kUnavailable,  // the question could not be put or answered (no chat, the
                 // prompt did not go out, input closed)
};

struct Verdict {
  // Implicit, so an approver can answer `return Answer::kDenied;`.
  Verdict(Answer a = Answer::kUnavailable, bool was_asked = true)  // NOLINT
      : answer(a), asked(was_asked) {}

  Answer answer;
  // False when the operator was not asked this time: an earlier question of
  // the same turn was not approved, and `answer` is how that one ended.
  bool asked;

  bool approved() const { return answer == Answer::kApproved; }
  bool operator==(const Verdict&) const = default;
};

class Approver {
 public:
  virtual ~Approver() = default;

  // Shows the operator `title` (the exec tool passes "exec") and `detail` (the
  // command exactly as the model sent it) and waits for an answer, which may
  // take as long as the operator takes. Only an explicit approval is
  // kApproved; the other answers say why the action may not proceed, and
  // kDenied only when the operator answered. Implementations say whether they
  // may be called from several threads.
  //
  // Wherever an Approver is passed it is a non-owning pointer that may be null:
  // null means no approval channel exists, and the action is not approved.
  virtual Verdict Approve(std::string_view title, std::string_view detail) = 0;
};

}  // namespace zelko::policy
