// Per-call fitting. The budget is checked only between messages: a shrink
// step replaces everything eligible in its message, which keeps the rules
// simple to state and the replacements predictable for the operator reading
// the trim events.

#include "ctxbudget/fit.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ctxbudget/estimate.h"

namespace zelko::ctxbudget {
namespace {

using provider::Message;
using ShrinkStep = int64_t (*)(Message&, int64_t, std::vector<Trim>&);

// The estimate of the stub and of the placeholder's text form; both are 8.
int64_t stubTokens() { return EstimateTokens(kStub); }
int64_t placeholderTokens() {
  static const int64_t tokens = EstimateTokens(inputText(placeholderInput()));
  return tokens;
}

}  // namespace

const Json& placeholderInput() {
  static const Json placeholder = Json{{"_trimmed", "context budget"}};
  return placeholder;
}

int64_t shrinkOutcomes(Message& message, int64_t total, std::vector<Trim>& trims) {
  for (provider::ToolOutcome& outcome : message.ToolOutcomes) {
    if (outcome.Content.size() <= kStub.size()) continue;
    const int64_t old = EstimateTokens(outcome.Content);
    outcome.Content = kStub;
    trims.push_back({"tool_result",
                     fmt::format("tool result {} replaced with a stub to fit budget", outcome.ID),
                     old - stubTokens()});
    total += stubTokens() - old;
  }
  return total;
}

int64_t shrinkToolUses(Message& message, int64_t total, std::vector<Trim>& trims) {
  for (provider::ToolUse& use : message.ToolUses) {
    const int64_t old = EstimateTokens(inputText(use.Input));
    if (placeholderTokens() >= old) continue;
    use.Input = placeholderInput();
    trims.push_back(
        {"tool_use",
         fmt::format("tool call {} input replaced with a placeholder to fit budget", use.ID),
         old - placeholderTokens()});
    total += placeholderTokens() - old;
  }
  return total;
}

int64_t shrinkText(Message& message, int64_t total, std::vector<Trim>& trims) {
  if (message.Text.size() <= kStub.size()) return total;
  const int64_t old = EstimateTokens(message.Text);
  message.Text = kStub;
  trims.push_back({"text", "message text replaced with a stub to fit budget", old - stubTokens()});
  return total + stubTokens() - old;
}

Fitted FitMessages(std::string_view system, std::vector<Message> messages, int64_t budget) {
  const int64_t system_tokens = EstimateTokens(system);
  const int64_t available = std::max<int64_t>(budget - system_tokens, 0);
  int64_t total = 0;
  for (const Message& m : messages) total += estimateMessage(m);

  Fitted out;
  if (total > available) {
    static constexpr std::array<ShrinkStep, 3> kSweeps = {shrinkOutcomes, shrinkToolUses,
                                                          shrinkText};
    // Pass 1 spares the newest message; pass 2 includes it.
    for (size_t end : {messages.size() - 1, messages.size()}) {
      for (ShrinkStep sweep : kSweeps) {
        for (size_t i = 0; i < end && total > available; ++i) {
          total = sweep(messages[i], total, out.Trims);
        }
      }
      if (total <= available) break;
    }
  }
  out.Messages = std::move(messages);
  out.Tokens = system_tokens + total;
  return out;
}

}  // namespace zelko::ctxbudget
