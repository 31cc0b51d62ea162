#pragma once

// The daemon's account of its work: one log line per turn, so an operator
// reading the journal sees which chat was served, how long the turn took,
// what it used and how it ended, without opening the chat or the session
// logs. The line holds numbers and fixed words only: never the message, the
// reply or an error text, which may quote what the operator wrote.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "kernel/turn_handler.h"

namespace zelko::cmd {

// How a turn ended, as the line says it: "reply", "error", or "cancelled"
// for an error that came because the run was stopping.
std::string_view turnEnd(const kernel::TurnOutcome& outcome, bool cancelled);

// "zelko: turn chat=CHAT outcome=END duration=D tokens_in=I tokens_out=O
// tool_calls=N", where CHAT is the session without its "telegram:" prefix
// and D, to the millisecond, is written like 1.318s.
std::string turnLogLine(std::string_view session, const kernel::TurnOutcome& outcome,
                        bool cancelled, std::chrono::nanoseconds duration);

// A TurnHandler that hands every turn to `inner` and logs its line when the
// turn returns. Thread-safe as `inner` is.
class TurnLogger final : public kernel::TurnHandler {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // `inner` must outlive the logger; `now` (for tests) defaults to the
  // steady clock.
  explicit TurnLogger(kernel::TurnHandler& inner, Now now = {});

  kernel::TurnOutcome HandleWithApprover(const Context& ctx, std::string_view session,
                                         std::string_view text,
                                         policy::Approver* approver) override;

 private:
  kernel::TurnHandler& inner_;
  const Now now_;
};

}  // namespace zelko::cmd
