// The order of the records a turn writes is part of the product: an auditor
// reads a session as "the operator said, the context was, the model was
// asked, it answered, it called, the policy decided, the tool returned, the
// agent replied", and replay and history depend on it.

#include "kernel/turn.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/saturating.h"
#include "base/unicode.h"
#include "budget/ledger.h"
#include "ctxbudget/compile.h"
#include "ctxbudget/estimate.h"
#include "ctxbudget/fit.h"
#include "eventlog/event.h"
#include "eventlog/event_log.h"
#include "eventlog/reader.h"
#include "memory/store.h"
#include "provider/retry.h"
#include "tools/registry.h"
#include "tools/tool_table.h"
#include "tools/truncate_utf8.h"

namespace zelko::kernel {
namespace {

using eventlog::Log;
using provider::Message;

constexpr std::string_view kSessionMaxToolTurns = "\n[stopped: reached max tool turns]";
constexpr std::string_view kStoppedOverBudget =
    "\n[stopped: could not fit the conversation within the context budget]";

// Appends a record whose failure must not stop what is being reported.
void appendBestEffort(Log& log, std::string_view kind, std::string_view text,
                      const Json& meta = Json()) {
  (void)log.Append(kind, text, meta);
}

void logTrims(Log& log, const std::vector<ctxbudget::Trim>& trims) {
  for (const ctxbudget::Trim& t : trims) {
    Json meta = {{"what", t.What}, {"tokens_reclaimed", t.Tokens}};
    if (auto s = log.Append(eventlog::kContextTrim, t.Detail, meta); !s) {
      logf("zelko: failed to log context trim: {}", s.error().message());
    }
  }
}

// The provider conversation from the kept history: it must start with a user
// message, and two turns of one role in a row (left by a failed turn) become
// one message.
std::vector<Message> buildMessages(std::vector<eventlog::Turn> turns) {
  std::vector<Message> messages;
  messages.reserve(turns.size());
  for (eventlog::Turn& turn : turns) {
    if (messages.empty() && turn.Role != "user") continue;
    if (!messages.empty() && messages.back().Role == turn.Role) {
      std::string joined = std::move(messages.back().Text);
      joined += '\n';
      joined += turn.Text;
      messages.back().Text = std::string(trimSpace(joined));
      continue;
    }
    messages.push_back({std::move(turn.Role), std::move(turn.Text), {}, {}});
  }
  return messages;
}

// The estimate of the tool definitions, in the plain JSON form of a ToolDef.
int64_t summarizeDefs(const std::vector<provider::ToolDef>& defs) {
  Json list = Json::array();
  for (const provider::ToolDef& d : defs) {
    list.push_back(
        {{"Name", d.Name}, {"Description", d.Description}, {"InputSchema", d.InputSchema}});
  }
  try {
    return ctxbudget::EstimateTokens(list.dump());
  } catch (const Json::exception&) {
    return 0;  // a definition that cannot be encoded costs nothing to estimate
  }
}

// The input and output tokens a call is charged. A provider that reports no
// usage (both counts 0) is charged by estimate: `estimate` for the input and
// the estimate of the answer's text for the output. A count no call can have
// (a negative one) counts as unreported too, on its own side, so that a
// provider's nonsense can neither lower the day's totals nor go uncharged.
std::pair<int64_t, int64_t> chargedUsage(const provider::Response& response, int64_t estimate) {
  const int64_t in = response.InputTokens;
  const int64_t out = response.OutputTokens;
  const int64_t estimated_out = ctxbudget::EstimateTokens(response.Text);
  if (in <= 0 && out <= 0) return {estimate, estimated_out};
  return {in < 0 ? estimate : in, out < 0 ? estimated_out : out};
}

// The result given to the model for a tool call that was not run because the
// turn had been cancelled (the operator stopped the agent).
tools::ToolResult cancelledResult() {
  return {"tool call not run: the turn was cancelled", true, std::nullopt};
}

// The result of a call past the per-reply bound.
tools::ToolResult overBoundResult() {
  return {fmt::format("tool call not run: the reply asked for more than {} tool calls; only the "
                      "first {} were run",
                      kMaxToolCallsPerReply, kMaxToolCallsPerReply),
          true, std::nullopt};
}

// The observer of a turn that nobody watches.
TurnObserver& nobodyWatching() {
  static TurnObserver none;  // stateless: its operations do nothing
  return none;
}

// Tells the observer of one provider call, from its start to its end
// however it ends, and of the back-off waits in between.
class ProviderCallWatch {
 public:
  explicit ProviderCallWatch(TurnObserver& observer)
      : observer_(observer),
        backoff_([&observer](std::chrono::nanoseconds wait) { observer.BackingOff(wait); }) {
    observer_.ProviderCallStarted();
  }
  ~ProviderCallWatch() { observer_.ProviderCallFinished(); }
  ProviderCallWatch(const ProviderCallWatch&) = delete;
  ProviderCallWatch& operator=(const ProviderCallWatch&) = delete;

 private:
  TurnObserver& observer_;
  provider::BackoffListener backoff_;
};

// Logs one call's "policy_decision" (when something decided about it) and
// "tool_result".
Status logResult(Log& log, const provider::ToolUse& use, const tools::ToolResult& result) {
  if (const std::optional<tools::CallDecision>& decided = result.decision) {
    ZELKO_RETURN_IF_ERROR(
        log.Append(eventlog::kPolicyDecision, use.Name,
                   Json{{"decision", decided->code},
                        {"reason", decided->reason ? Json(*decided->reason) : Json()},
                        {"id", use.ID}}));
  }
  Json meta = {{"tool", use.Name}, {"status", result.IsError ? "error" : "ok"}, {"id", use.ID}};
  for (auto& [key, value] : tools::loggedMeta(result)) meta[key] = std::move(value);
  return log.Append(eventlog::kToolResult, result.Content, meta);
}

}  // namespace

policy::Verdict TurnApprover::Approve(std::string_view title, std::string_view detail) {
  if (closed_) return policy::Verdict(*closed_, false);
  policy::Verdict v = inner_.Approve(title, detail);
  if (!v.approved()) closed_ = v.answer;
  return v;
}

Turn::Turn(const TurnParts& parts, const Context& ctx, std::string_view session,
           policy::Approver* approver, TurnObserver* observer, SessionHistory* history)
    : parts_(parts),
      ctx_(ctx),
      session_(session),
      memory_namespace_(parts.cfg.Agent.MemoryNamespace.empty() ? std::string(session)
                                                                : parts.cfg.Agent.MemoryNamespace),
      observer_(observer != nullptr ? *observer : nobodyWatching()),
      history_(history != nullptr ? *history : own_history_) {
  // Every question of the turn goes through one TurnApprover (none when the
  // call brings no approver, so that the tools see its absence).
  if (approver != nullptr) approver_.emplace(*approver);
}

Turn::~Turn() {
  if (log_) (void)log_->Close();
}

TurnOutcome Turn::Run(std::string_view text) {
  Result<std::string> reply = play(text);
  TurnOutcome outcome(std::move(reply), tool_started_);
  outcome.figures = {.input_tokens = sum_in_, .output_tokens = sum_out_, .tool_calls = tool_calls_};
  return outcome;
}

Result<std::string> Turn::play(std::string_view text) {
  ZELKO_RETURN_IF_ERROR(open(text));
  ZELKO_RETURN_IF_ERROR(assemble());
  for (int64_t n = 0;; ++n) {
    ZELKO_ASSIGN_OR_RETURN(const bool more, round(n));
    if (!more) break;
  }
  return finish();
}

Status Turn::open(std::string_view text) {
  ZELKO_ASSIGN_OR_RETURN(log_, eventlog::Log::New(parts_.cfg.DataDir, session_));
  return log_->Append(eventlog::kUserMessage, text);
}

Status Turn::assemble() {
  const int64_t budget = agent().ContextBudgetTokens;
  // Only the part of the history the budget can reach is held, however long
  // the session has grown, and only what was added since the last turn is
  // read (all of it when the log is not the one read last time).
  SessionHistory& h = history_;
  auto mark = eventlog::ScanTurnsSince(
      parts_.cfg.DataDir, session_, h.mark ? &*h.mark : nullptr,
      [&h, budget] { h.window.emplace(budget); },
      [&h](eventlog::Turn&& t) { h.window->add(std::move(t)); });
  if (!mark) {
    h = SessionHistory{};
    return fail(std::move(mark).error());
  }
  h.mark = std::move(*mark);
  const ctxbudget::HistoryWindow& history = *h.window;
  const std::string memory_text = parts_.mem.Read(memory_namespace_);

  // The tool definitions ride along with every provider call; their estimate
  // is reserved when the context is compiled and fitted.
  defs_ = parts_.tools.Defs();
  defs_tokens_ = summarizeDefs(defs_);

  ctxbudget::Compiled compiled = ctxbudget::Compile(
      agent().SystemPrompt, memory_text, history.turns(), budget, defs_tokens_, history.omitted());
  ZELKO_RETURN_IF_ERROR(log_->Append(eventlog::kContextAssembled, "",
                                     Json{{"tokens", compiled.Tokens},
                                          {"budget", compiled.Budget},
                                          {"dropped_turns", compiled.DroppedTurns}}));
  logTrims(*log_, compiled.Trims);
  system_ = std::move(compiled.System);
  messages_ = buildMessages(std::move(compiled.Turns));
  return {};
}

Result<bool> Turn::round(int64_t n) {
  if (n == agent().MaxToolTurns) {
    stop("max tool turns reached", Json(), kSessionMaxToolTurns);
    return false;
  }
  const std::optional<int64_t> estimate = fit();
  if (!estimate || !askLedger(*estimate)) return false;
  ZELKO_ASSIGN_OR_RETURN(const provider::Response response, call(n, *estimate));
  account(response, *estimate);

  if (!response.Text.empty()) {
    if (!reply_.empty()) reply_ += '\n';
    reply_ += response.Text;
  }
  if (response.ToolUses.empty()) return false;
  messages_.push_back({"assistant", response.Text, response.ToolUses, {}});
  tool_calls_ = addSaturating(tool_calls_, static_cast<int64_t>(response.ToolUses.size()));
  ZELKO_ASSIGN_OR_RETURN(Message outcomes, runTools(response.ToolUses));
  messages_.push_back(std::move(outcomes));
  return true;
}

std::optional<int64_t> Turn::fit() {
  // Fit the messages into what the tool definitions leave of the budget.
  const int64_t budget = agent().ContextBudgetTokens;
  ctxbudget::Fitted fitted =
      ctxbudget::FitMessages(system_, std::move(messages_), budget - defs_tokens_);
  messages_ = std::move(fitted.Messages);
  logTrims(*log_, fitted.Trims);
  const int64_t estimate = defs_tokens_ + fitted.Tokens;
  if (estimate <= budget) return estimate;
  stop("context budget exceeded after compaction; stopping turn",
       Json{{"tokens", estimate}, {"budget", budget}}, kStoppedOverBudget);
  return std::nullopt;
}

bool Turn::askLedger(int64_t estimate) {
  if (parts_.ledger == nullptr) return true;
  budget::Allowance allowance = parts_.ledger->Allow(session_, estimate, agent().MaxOutputTokens);
  if (allowance.allowed) return true;
  stop("spend cap reached: " + allowance.reason, Json(),
       fmt::format("\n[stopped: {} \u2014 raise the cap in config or wait for the daily reset]",
                   allowance.reason));
  return false;
}

Result<provider::Response> Turn::call(int64_t n, int64_t estimate) {
  ZELKO_RETURN_IF_ERROR(log_->Append(eventlog::kProviderRequest, "",
                                     Json{{"provider", parts_.prov.Name()},
                                          {"messages", messages_.size()},
                                          {"tokens", estimate},
                                          {"budget", agent().ContextBudgetTokens},
                                          {"turn", n}}));
  Result<provider::Response> response = [&] {
    ProviderCallWatch watch(observer_);
    return parts_.prov.Chat(ctx_, system_, messages_, defs_, agent().MaxOutputTokens);
  }();
  if (!response) {
    const std::string& err = response.error().message();
    appendBestEffort(*log_, eventlog::kError, err);
    appendBestEffort(*log_, eventlog::kAssistantMessage, incompleteTurnText(err));
    return response;
  }
  ZELKO_RETURN_IF_ERROR(log_->Append(eventlog::kProviderResponse, response->Text,
                                     Json{{"stop_reason", response->StopReason},
                                          {"input_tokens", response->InputTokens},
                                          {"output_tokens", response->OutputTokens},
                                          {"tool_uses", response->ToolUses.size()}}));
  return response;
}

void Turn::account(const provider::Response& response, int64_t estimate) {
  const auto [used_in, used_out] = chargedUsage(response, estimate);
  sum_in_ = addSaturating(sum_in_, used_in);
  sum_out_ = addSaturating(sum_out_, used_out);
  if (parts_.ledger != nullptr) parts_.ledger->Record(session_, used_in, used_out);

  const int64_t predicted = addSaturating(estimate, agent().MaxOutputTokens);
  const int64_t actual = addSaturating(used_in, used_out);
  if (predicted > 0 && addSaturating(predicted, predicted) < actual) {
    appendBestEffort(
        *log_, eventlog::kError,
        "budget estimate overshoot: provider usage far exceeded the pre-call estimate",
        Json{{"estimated_tokens", predicted},
             {"actual_tokens", actual},
             {"overshoot_ratio", static_cast<double>(actual) / static_cast<double>(predicted)}});
  }
}

Result<Message> Turn::runTools(const std::vector<provider::ToolUse>& uses) {
  policy::Approver* const asker = approver_ ? &*approver_ : nullptr;
  Message outcomes{"user", "", {}, {}};
  for (size_t i = 0; i < uses.size(); ++i) {
    const provider::ToolUse& use = uses[i];
    const std::string summary = summarizeToolInput(use.Name, use.Input);
    ZELKO_RETURN_IF_ERROR(
        log_->Append(eventlog::kToolCall, summary, Json{{"tool", use.Name}, {"id", use.ID}}));
    // A cancelled turn runs nothing more: the operator has asked to stop.
    tools::ToolResult result;
    if (i >= kMaxToolCallsPerReply) {
      result = overBoundResult();
    } else if (ctx_.cancelled()) {
      result = cancelledResult();
    } else {
      result = parts_.tools.RunWith(ctx_, use.Name, use.Input, asker, memory_namespace_);
      if (!tools::refusedBeforeRunning(result)) tool_started_ = true;
    }
    ZELKO_RETURN_IF_ERROR(logResult(*log_, use, result));
    observer_.ToolCallFinished({.tool = use.Name,
                                .summary = summary,
                                .decision = result.decision ? result.decision->code : "",
                                .is_error = result.IsError,
                                .content = result.Content});
    outcomes.ToolOutcomes.push_back({use.ID, std::move(result.Content), result.IsError});
  }
  return outcomes;
}

Result<std::string> Turn::finish() {
  ZELKO_RETURN_IF_ERROR(log_->Append(eventlog::kAssistantMessage, reply_));
  if (parts_.ledger != nullptr) {
    std::string meter = parts_.ledger->Meter(session_, sum_in_, sum_out_);
    if (!meter.empty()) {
      reply_ += '\n';
      reply_ += meter;
    }
  }
  return std::move(reply_);
}

void Turn::stop(std::string_view why, const Json& meta, std::string_view note) {
  appendBestEffort(*log_, eventlog::kError, why, meta);
  reply_ += note;
}

namespace {

// The record names the call; it does not carry its data. Without a cut, a
// misspelt write_file path would put the whole file into the log, once per
// call.
std::string summaryPart(std::string_view text) {
  if (text.size() <= kMaxSummaryPartBytes) return std::string(text);
  return tools::truncateUTF8(text, kMaxSummaryPartBytes, fmt::format("…[{} bytes]", text.size()));
}

}  // namespace

std::string summarizeToolInput(std::string_view name, const std::optional<Json>& input) {
  auto stringArg = [&](std::string_view key) -> const std::string* {
    if (!input || !input->is_object()) return nullptr;
    auto it = input->find(key);
    if (it == input->end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  if (const tools::Tool* tool = tools::findTool(name)) {
    if (const std::string* value = stringArg(tool->summary_arg)) {
      if (tool->summary_size_arg.empty()) return *value;
      if (const std::string* sized = stringArg(tool->summary_size_arg)) {
        return fmt::format("{} ({} bytes)", *value, sized->size());
      }
      return *value;
    }
    // The main argument came under another name or type: record the call as
    // sent rather than nothing, since a repaired call may still run.
  }
  if (!input || !input->is_object()) return "";
  std::vector<std::string> pieces;
  pieces.reserve(std::min(input->size(), kMaxSummaryPieces + 1));
  for (const auto& [key, value] : input->items()) {
    std::string text;
    ctxbudget::appendPlainValue(text, value);
    pieces.push_back(summaryPart(key) + '=' + summaryPart(text));
  }
  std::sort(pieces.begin(), pieces.end());
  if (pieces.size() > kMaxSummaryPieces) {
    const size_t more = pieces.size() - kMaxSummaryPieces;
    pieces.resize(kMaxSummaryPieces);
    pieces.push_back(fmt::format("…[{} more]", more));
  }
  return fmt::format("{}", fmt::join(pieces, " "));
}

}  // namespace zelko::kernel
