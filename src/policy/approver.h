#pragma once

// The question "may this action proceed?" put to the operator. The terminal
// and the Telegram chat each implement it; the exec tool asks it for commands
// that the policy leaves to the operator.

#include <string_view>

namespace zelko::policy {

class Approver {
 public:
  virtual ~Approver() = default;

  // Shows the operator `title` (the exec tool passes "exec") and `detail` (the
  // command exactly as the model sent it) and waits for an answer, which may
  // take as long as the operator takes. Returns true only when the operator
  // explicitly approved; a refusal, no answer, or a failure of the channel is
  // false. Implementations say whether they may be called from several threads.
  //
  // Wherever an Approver is passed it is a non-owning pointer that may be null:
  // null means no approval channel exists, and the action is not approved.
  virtual bool Approve(std::string_view title, std::string_view detail) = 0;
};

}  // namespace zelko::policy
