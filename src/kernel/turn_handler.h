#pragma once

// The one operation a channel needs from the agent: turn an operator message
// into a reply. The Kernel implements it; channel tests use fakes.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "policy/approver.h"

namespace zelko::kernel {

class TurnHandler {
 public:
  virtual ~TurnHandler() = default;

  // Handles one message of `session` ("cli:local", "telegram:<chat id>") and
  // returns the reply, or the error that ended the turn (the reply is then
  // lost; what was logged stays logged). `approver` may be null: the tool
  // registry's default approver then applies. Cancelling `ctx` ends the
  // provider call or tool run in progress. Thread-safe: turns of one session
  // run one after another, turns of different sessions in parallel.
  virtual Result<std::string> HandleWithApprover(const Context& ctx, std::string_view session,
                                                 std::string_view text,
                                                 policy::Approver* approver) = 0;
};

}  // namespace zelko::kernel
