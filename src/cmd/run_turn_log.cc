// The turn line is written where the turn returns, before its reply is sent:
// the duration is the agent's, and a reply that cannot be delivered has its
// own line from the channel.

#include "cmd/run_turn_log.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "base/text.h"

namespace zelko::cmd {

std::string_view turnEnd(const kernel::TurnOutcome& outcome, bool cancelled) {
  if (outcome.reply) return "reply";
  return cancelled ? "cancelled" : "error";
}

std::string turnLogLine(std::string_view session, const kernel::TurnOutcome& outcome,
                        bool cancelled, std::chrono::nanoseconds duration) {
  constexpr std::string_view kPrefix = "telegram:";
  std::string_view chat = session;
  if (chat.starts_with(kPrefix)) chat.remove_prefix(kPrefix.size());
  const kernel::TurnFigures& f = outcome.figures;
  return fmt::format(
      "zelko: turn chat={} outcome={} duration={} tokens_in={} tokens_out={} tool_calls={}", chat,
      turnEnd(outcome, cancelled),
      formatDuration(std::chrono::round<std::chrono::milliseconds>(duration)), f.input_tokens, f.output_tokens,
      f.tool_calls);
}

TurnLogger::TurnLogger(kernel::TurnHandler& inner, Now now)
    : inner_(inner), now_(now ? std::move(now) : Now(&std::chrono::steady_clock::now)) {}

kernel::TurnOutcome TurnLogger::HandleWithApprover(const Context& ctx, std::string_view session,
                                                   std::string_view text,
                                                   policy::Approver* approver) {
  const auto start = now_();
  kernel::TurnOutcome outcome = inner_.HandleWithApprover(ctx, session, text, approver);
  logLine(turnLogLine(session, outcome, ctx.cancelled(), now_() - start));
  return outcome;
}

}  // namespace zelko::cmd
