// The turn loop. The order of the records a turn writes is part of the
// product: an auditor reads a session as "the operator said, the context was,
// the model was asked, it answered, it called, the policy decided, the tool
// returned, the agent replied", and replay and history depend on it.

#include "kernel/kernel.h"

#include <algorithm>
#include <utility>
#include <vector>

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
#include "provider/provider.h"
#include "tools/registry.h"
#include "tools/truncate_utf8.h"

namespace zelko::kernel {
namespace {

using eventlog::Log;
using provider::Message;

constexpr std::string_view kSessionMaxToolTurns = "\n[stopped: reached max tool turns]";
constexpr std::string_view kStoppedOverBudget =
    "\n[stopped: could not fit the conversation within the context budget]";

// Closes the session's log however the turn ends.
class LogCloser {
 public:
  explicit LogCloser(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~LogCloser() { (void)log_->Close(); }
  LogCloser(const LogCloser&) = delete;
  LogCloser& operator=(const LogCloser&) = delete;
  Log& operator*() const { return *log_; }
  Log* operator->() const { return log_.get(); }

 private:
  std::shared_ptr<Log> log_;
};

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

// The approver of one turn. Once a question of the turn has not been
// approved, the turn's later questions are not put: an operator who refused,
// or did not answer, is not asked again for every further command of a reply
// that may hold dozens, each waiting its full time. Those calls are refused
// with the first one's outcome, marked as not asked.
class TurnApprover final : public policy::Approver {
 public:
  explicit TurnApprover(policy::Approver& inner) : inner_(inner) {}

  policy::Verdict Approve(std::string_view title, std::string_view detail) override {
    if (closed_) return policy::Verdict(*closed_, false);
    policy::Verdict v = inner_.Approve(title, detail);
    if (!v.approved()) closed_ = v.answer;
    return v;
  }

 private:
  policy::Approver& inner_;
  std::optional<policy::Answer> closed_;
};

// Logs one call's "policy_decision" (when its result carries a decision) and
// "tool_result".
Status logResult(Log& log, const provider::ToolUse& use, const tools::ToolResult& result) {
  Json meta = {{"tool", use.Name}, {"status", result.IsError ? "error" : "ok"}, {"id", use.ID}};
  if (result.Meta) {
    for (const auto& [key, value] : *result.Meta) meta[key] = value;
    if (auto decision = result.Meta->find("decision"); decision != result.Meta->end()) {
      auto reason = result.Meta->find("reason");
      ZELKO_RETURN_IF_ERROR(
          log.Append(eventlog::kPolicyDecision, use.Name,
                     Json{{"decision", decision->second},
                          {"reason", reason != result.Meta->end() ? reason->second : Json()},
                          {"id", use.ID}}));
    }
  }
  return log.Append(eventlog::kToolResult, result.Content, meta);
}

}  // namespace

Result<Message> Kernel::runToolCalls(const Context& ctx, Log& log,
                                     const std::vector<provider::ToolUse>& uses,
                                     policy::Approver* approver, std::string_view ns,
                                     bool& tool_started) const {
  Message outcomes{"user", "", {}, {}};
  for (size_t i = 0; i < uses.size(); ++i) {
    const provider::ToolUse& use = uses[i];
    ZELKO_RETURN_IF_ERROR(log.Append(eventlog::kToolCall, summarizeToolInput(use.Name, use.Input),
                                     Json{{"tool", use.Name}, {"id", use.ID}}));
    // A cancelled turn runs nothing more: the operator has asked to stop.
    tools::ToolResult result;
    if (i >= kMaxToolCallsPerReply) {
      result = overBoundResult();
    } else if (ctx.cancelled()) {
      result = cancelledResult();
    } else {
      result = tools_.RunWith(ctx, use.Name, use.Input, approver, ns);
      if (!tools::refusedBeforeRunning(result)) tool_started = true;
    }
    ZELKO_RETURN_IF_ERROR(logResult(log, use, result));
    outcomes.ToolOutcomes.push_back({use.ID, std::move(result.Content), result.IsError});
  }
  return outcomes;
}

std::unique_ptr<Kernel> Kernel::New(config::Config cfg, const provider::Provider& prov,
                                    const tools::Registry& tools, const memory::Store& mem,
                                    budget::Ledger* ledger) {
  return std::unique_ptr<Kernel>(new Kernel(std::move(cfg), prov, tools, mem, ledger));
}

Kernel::Kernel(config::Config cfg, const provider::Provider& prov, const tools::Registry& tools,
               const memory::Store& mem, budget::Ledger* ledger)
    : cfg_(std::move(cfg)), prov_(prov), tools_(tools), mem_(mem), ledger_(ledger) {}

std::mutex& Kernel::sessionLock(std::string_view session) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(session);
  if (it == locks_.end()) {
    it = locks_.emplace(std::string(session), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

TurnOutcome Kernel::HandleWithApprover(const Context& ctx, std::string_view session,
                                       std::string_view text, policy::Approver* approver) {
  bool tool_started = false;
  Result<std::string> reply = runTurn(ctx, session, text, approver, tool_started);
  return TurnOutcome(std::move(reply), tool_started);
}

Result<std::string> Kernel::runTurn(const Context& ctx, std::string_view session,
                                    std::string_view text, policy::Approver* approver,
                                    bool& tool_started) {
  // Lock order: mu_ (inside sessionLock, released) then the session's lock,
  // held for the whole turn so that turns of one session never interleave.
  std::lock_guard turn_lock(sessionLock(session));
  const config::AgentConfig& agent = cfg_.Agent;
  const int64_t budget = agent.ContextBudgetTokens;

  ZELKO_ASSIGN_OR_RETURN(std::shared_ptr<Log> opened, eventlog::Open(cfg_.DataDir, session));
  LogCloser log(std::move(opened));

  ZELKO_RETURN_IF_ERROR(log->Append(eventlog::kUserMessage, text));
  // Only the part of the history the budget can reach is held, however long
  // the session has grown.
  ctxbudget::HistoryWindow history(budget);
  ZELKO_RETURN_IF_ERROR(eventlog::ScanTurns(
      cfg_.DataDir, session, [&history](eventlog::Turn&& t) { history.add(std::move(t)); }));

  const std::string ns =
      agent.MemoryNamespace.empty() ? std::string(session) : agent.MemoryNamespace;
  const std::string memory_text = mem_.Read(ns);

  // The tool definitions ride along with every provider call; their estimate
  // is reserved when the context is compiled and fitted.
  const std::vector<provider::ToolDef> defs = tools_.Defs();
  const int64_t defs_tokens = summarizeDefs(defs);

  ctxbudget::Compiled compiled = ctxbudget::Compile(
      agent.SystemPrompt, memory_text, history.turns(), budget, defs_tokens, history.omitted());
  ZELKO_RETURN_IF_ERROR(log->Append(eventlog::kContextAssembled, "",
                                    Json{{"tokens", compiled.Tokens},
                                         {"budget", compiled.Budget},
                                         {"dropped_turns", compiled.DroppedTurns}}));
  logTrims(*log, compiled.Trims);

  std::vector<Message> messages = buildMessages(std::move(compiled.Turns));
  // Every question of the turn goes through one TurnApprover (none when no
  // approver exists at all, so that the tools see its absence).
  std::optional<TurnApprover> turn_approver;
  if (policy::Approver* asked = tools_.approverFor(approver)) turn_approver.emplace(*asked);
  policy::Approver* const turn_asker = turn_approver ? &*turn_approver : nullptr;
  std::string reply;
  int64_t sum_in = 0;
  int64_t sum_out = 0;

  for (int64_t n = 0;; ++n) {
    if (n == agent.MaxToolTurns) {
      appendBestEffort(*log, eventlog::kError, "max tool turns reached");
      reply += kSessionMaxToolTurns;
      break;
    }

    // Fit the messages into what the tool definitions leave of the budget.
    ctxbudget::Fitted fitted =
        ctxbudget::FitMessages(compiled.System, std::move(messages), budget - defs_tokens);
    messages = std::move(fitted.Messages);
    logTrims(*log, fitted.Trims);
    const int64_t estimate = defs_tokens + fitted.Tokens;

    if (estimate > budget) {
      appendBestEffort(*log, eventlog::kError,
                       "context budget exceeded after compaction; stopping turn",
                       Json{{"tokens", estimate}, {"budget", budget}});
      reply += kStoppedOverBudget;
      break;
    }

    if (ledger_ != nullptr) {
      budget::Allowance allowance = ledger_->Allow(session, estimate, agent.MaxOutputTokens);
      if (!allowance.allowed) {
        appendBestEffort(*log, eventlog::kError, "spend cap reached: " + allowance.reason);
        reply += fmt::format(
            "\n[stopped: {} \u2014 raise the cap in config or wait for the daily reset]",
            allowance.reason);
        break;
      }
    }

    ZELKO_RETURN_IF_ERROR(log->Append(eventlog::kProviderRequest, "",
                                      Json{{"provider", prov_.Name()},
                                           {"messages", messages.size()},
                                           {"tokens", estimate},
                                           {"budget", budget},
                                           {"turn", n}}));

    Result<provider::Response> response =
        prov_.Chat(ctx, compiled.System, messages, defs, agent.MaxOutputTokens);
    if (!response) {
      const std::string& err = response.error().message();
      appendBestEffort(*log, eventlog::kError, err);
      appendBestEffort(*log, eventlog::kAssistantMessage, incompleteTurnText(err));
      return std::unexpected(response.error());
    }

    ZELKO_RETURN_IF_ERROR(log->Append(eventlog::kProviderResponse, response->Text,
                                      Json{{"stop_reason", response->StopReason},
                                           {"input_tokens", response->InputTokens},
                                           {"output_tokens", response->OutputTokens},
                                           {"tool_uses", response->ToolUses.size()}}));

    const auto [used_in, used_out] = chargedUsage(*response, estimate);
    sum_in = addSaturating(sum_in, used_in);
    sum_out = addSaturating(sum_out, used_out);
    if (ledger_ != nullptr) ledger_->Record(session, used_in, used_out);

    const int64_t predicted = addSaturating(estimate, agent.MaxOutputTokens);
    const int64_t actual = addSaturating(used_in, used_out);
    if (predicted > 0 && addSaturating(predicted, predicted) < actual) {
      appendBestEffort(
          *log, eventlog::kError,
          "budget estimate overshoot: provider usage far exceeded the pre-call estimate",
          Json{{"estimated_tokens", predicted},
               {"actual_tokens", actual},
               {"overshoot_ratio", static_cast<double>(actual) / static_cast<double>(predicted)}});
    }

    if (!response->Text.empty()) {
      if (!reply.empty()) reply += '\n';
      reply += response->Text;
    }
    if (response->ToolUses.empty()) break;

    messages.push_back({"assistant", response->Text, response->ToolUses, {}});
    ZELKO_ASSIGN_OR_RETURN(Message outcomes, runToolCalls(ctx, *log, response->ToolUses, turn_asker,
                                                          ns, tool_started));
    messages.push_back(std::move(outcomes));
  }

  ZELKO_RETURN_IF_ERROR(log->Append(eventlog::kAssistantMessage, reply));
  if (ledger_ != nullptr) {
    std::string meter = ledger_->Meter(session, sum_in, sum_out);
    if (!meter.empty()) {
      reply += '\n';
      reply += meter;
    }
  }
  return reply;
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
  auto stringArg = [&](const char* key) -> const std::string* {
    if (!input || !input->is_object()) return nullptr;
    auto it = input->find(key);
    if (it == input->end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  const char* primary = name == "exec"         ? "command"
                        : name == "read_file"  ? "path"
                        : name == "write_file" ? "path"
                        : name == "remember"   ? "note"
                                               : nullptr;
  if (primary != nullptr) {
    if (const std::string* value = stringArg(primary)) {
      if (name != "write_file") return *value;
      if (const std::string* content = stringArg("content")) {
        return fmt::format("{} ({} bytes)", *value, content->size());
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
