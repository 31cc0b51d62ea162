#pragma once

// The one operation a channel needs from the agent: turn an operator message
// into a reply. The Kernel implements it; channel tests use fakes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "policy/approver.h"

namespace zelko::kernel {

// What a turn used, counted up to where it ended (a failed turn included).
struct TurnFigures {
  // Tokens as charged to the ledger, summed over the turn's provider calls.
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  // The tool calls the model asked for, run or refused.
  int64_t tool_calls = 0;
};

// How a turn ended.
struct TurnOutcome {
  // Implicit, so a fake can answer with a reply or an error alone.
  TurnOutcome(Result<std::string> r, bool started = false)  // NOLINT
      : reply(std::move(r)), tool_started(started) {}

  // The reply, or the error that ended the turn (the reply is then lost; what
  // was logged stays logged).
  Result<std::string> reply;
  // True once a tool call of the turn did run, or may have run (a command
  // started, a file written, a note kept), whatever its result; false when
  // every call was refused before running or none was made. A channel that
  // would hand a failed message to the agent again must not when this is
  // set: the second turn would repeat what the first one did.
  bool tool_started;
  // Zero when the handler does not count.
  TurnFigures figures;
};

// The text that closes a turn that did not complete: the kernel records it as
// the turn's assistant message, and a channel that gives up on the message
// shows it to the operator. `error` is the text of the error that ended it.
inline std::string incompleteTurnText(std::string_view error) {
  return "[turn did not complete: " + std::string(error) + "]";
}

class TurnHandler {
 public:
  virtual ~TurnHandler() = default;

  // Handles one message of `session` ("cli:local", "telegram:<chat id>").
  // `approver` answers the turn's approval questions; null means there is no
  // approval channel, and a command that needs consent is refused.
  // Cancelling `ctx` ends the provider call or tool run in progress.
  // Thread-safe: turns of one session run one after another, turns of
  // different sessions in parallel.
  virtual TurnOutcome HandleWithApprover(const Context& ctx, std::string_view session,
                                         std::string_view text, policy::Approver* approver) = 0;
};

}  // namespace zelko::kernel
