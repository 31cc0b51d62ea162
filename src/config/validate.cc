// Validation of a complete record. The rules reject settings that would make
// the agent misbehave rather than merely fail later: an unknown provider or
// exec mode, a budget too small to hold anything, memory that can never fit in
// a prompt, and a model-writable workspace that overlaps the data directory.
// The first failing rule wins, so the operator fixes one thing at a time.

#include "base/files.h"
#include "base/text.h"
#include "config/config.h"

namespace zelko::config {
namespace {

Status validateAgent(const AgentConfig& agent) {
  if (agent.ContextBudgetTokens < 1000) {
    return failf("agent.context_budget_tokens too small (min 1000)");
  }
  if (agent.MaxToolTurns < 1 || agent.MaxToolTurns > 50) {
    return failf("agent.max_tool_turns must be 1..50");
  }
  if (agent.MaxOutputTokens < 1) return failf("agent.max_output_tokens must be >= 1");
  if (agent.MaxOutputTokens >= agent.ContextBudgetTokens) {
    return failf("agent.max_output_tokens ({}) must be less than agent.context_budget_tokens ({})",
                 agent.MaxOutputTokens, agent.ContextBudgetTokens);
  }
  if (agent.MemoryMaxBytes < 0) return failf("agent.memory_max_bytes must be >= 0");
  // A quarter of the budget in tokens, at four bytes a token.
  const int64_t ceiling = agent.ContextBudgetTokens / 4 * 4;
  if (agent.MemoryMaxBytes > ceiling) {
    return failf(
        "agent.memory_max_bytes ({}) exceeds a quarter of the context budget ({} bytes); memory "
        "would never fit in a prompt",
        agent.MemoryMaxBytes, ceiling);
  }
  return {};
}

Status validateDirectories(const Config& cfg) {
  auto workspace = absolutePath(cfg.Agent.WorkspaceDir);
  if (!workspace) return fail(Error::wrap(workspace.error(), "agent.workspace_dir"));
  auto data = absolutePath(cfg.DataDir);
  if (!data) return fail(Error::wrap(data.error(), "data_dir"));
  if (dirsOverlap(*workspace, *data)) {
    return failf(
        "agent.workspace_dir ({}) and data_dir ({}) must be disjoint: the workspace is "
        "model-writable and the data dir holds credentials and the event log",
        *workspace, *data);
  }
  return {};
}

}  // namespace

bool dirsOverlap(std::string_view a, std::string_view b) {
  return pathWithin(a, b) || pathWithin(b, a);
}

Status Config::Validate() const {
  if (Provider != "anthropic" && Provider != "openai-compat") {
    return failf("provider must be anthropic or openai-compat, got {}", quote(Provider));
  }
  const std::string& mode = Policy.ExecMode;
  if (mode != "deny" && mode != "ask" && mode != "allow") {
    return failf("policy.exec_mode must be deny|ask|allow, got {}", quote(mode));
  }
  ZELKO_RETURN_IF_ERROR(validateAgent(Agent));
  ZELKO_RETURN_IF_ERROR(validateDirectories(*this));
  const LimitsConfig& l = Limits;
  if (l.DailyUSD < 0 || l.DailyTokens < 0 || l.SessionUSD < 0 || l.SessionTokens < 0 ||
      l.InputUSDPerMTok < 0 || l.OutputUSDPerMTok < 0) {
    return failf("limits.* must be >= 0");
  }
  return {};
}

}  // namespace zelko::config
