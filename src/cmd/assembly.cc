// The kernel assembly. The order matters: the workspace must exist before the
// registry resolves its real path, and the credential isolation check looks at
// the paths as the kernel will see them, links resolved, because a workspace
// that reaches the data directory through a link would hand the model the API
// keys and the logs.

#include "cmd/assembly.h"

#include <cstdio>

#include "base/files.h"
#include "base/logger.h"
#include "base/redact.h"
#include "base/text.h"
#include "provider/anthropic.h"
#include "provider/openai_compat.h"

namespace zelko::cmd {
namespace {

// Refuses to go on when the model's workspace could reach the credentials.
void checkIsolation(const std::string& workspace, const std::string& data_dir,
                    const std::string& config_path) {
  if (config::dirsOverlap(workspace, data_dir)) {
    fatalf(
        "zelko: the workspace {} and the data directory {} overlap once symbolic links are "
        "resolved; the model could reach the credentials and logs. Choose a workspace outside "
        "the data directory.",
        workspace, data_dir);
  }
  if (pathWithin(config_path, workspace)) {
    fatalf(
        "zelko: the configuration file {} lies inside the workspace {} once symbolic links are "
        "resolved; the model could read the credentials. Move the workspace or the "
        "configuration file.",
        config_path, workspace);
  }
}

// One line on what the model's commands can reach. A confinement the kernel
// offers but that could not be prepared would refuse every command while
// the agent looked healthy, so that ends the start instead.
void reportConfinement(const tools::Confinement& confinement) {
  if (confinement.state() == tools::Confinement::State::kFailed) {
    fatalf("{}", confinement.statusLine());
  }
  logLine(confinement.statusLine());
}

// A sentence for the operator when the selected provider obviously lacks a
// credential; empty when nothing is missing.
std::string credHint(const config::Config& cfg) {
  const std::string path = config::Path();
  switch (config::missingCredential(cfg)) {
    case config::MissingCredential::kNone:
      return "";
    case config::MissingCredential::kAnthropicKey:
      return "no Anthropic API key set \u2014 export ZELKO_ANTHROPIC_API_KEY=sk-ant-\u2026 (or "
             "edit " +
             path +
             "), then run `zelko doctor`. To run keyless, use a local model "
             "(provider=openai-compat "
             "\u2192 Ollama).";
    case config::MissingCredential::kOpenAICompatKey:
      return "no API key set for " + maskURL(cfg.OpenAI.BaseURL) +
             " \u2014 export ZELKO_OPENAI_COMPAT_API_KEY=\u2026 (or edit " + path +
             "). Local models (Ollama, llama.cpp) need no key.";
  }
  return "";
}

}  // namespace

bool reportMissingCredential(const config::Config& cfg) {
  const std::string hint = credHint(cfg);
  if (hint.empty()) return false;
  std::fprintf(stderr, "zelko: %s\n", hint.c_str());
  return true;
}

Agent buildKernel(const config::Config& cfg) {
  Agent agent;
  if (cfg.Provider == "openai-compat") {
    agent.provider = provider::OpenAICompat::New(cfg.OpenAI);
  } else {
    agent.provider = provider::Anthropic::New(cfg.Anthropic);
  }

  if (auto made = mkdirAll(cfg.Agent.WorkspaceDir, 0700); !made) {
    fatalf("{}", made.error().message());
  }
  const std::string data_dir = resolvedPath(cfg.DataDir);
  const std::string config_path = resolvedPath(config::Path());
  checkIsolation(resolvedPath(cfg.Agent.WorkspaceDir), data_dir, config_path);

  agent.memory = memory::Store::New(cfg.DataDir, cfg.Agent.MemoryMaxBytes);

  // The data directory is protected as configured and as resolved; the
  // configuration file too when it lives elsewhere. The policy matches
  // commands against these paths and the kernel keeps commands out of them.
  const std::vector<std::string> protected_paths = config::protectedPaths(cfg, config::Path());
  agent.engine = std::make_unique<policy::Engine>(cfg.Policy, protected_paths);

  std::string confinement_warning;
  const bool confine = tools::Confinement::wantedByEnvironment(&confinement_warning);
  if (!confinement_warning.empty()) logLine(confinement_warning);
  agent.registry = tools::Registry::New(*agent.engine, *agent.memory, cfg.Agent,
                                        tools::Confinement::New(protected_paths, confine));
  reportConfinement(agent.registry->confinement());
  agent.ledger = budget::Ledger::New(cfg);
  if (cfg.Limits.DailyUSD > 0 && !agent.ledger->Priced()) {
    logf(
        "zelko: limits.daily_usd is set but no price is known for {} \u2014 the DOLLAR cap is "
        "inert. Set limits.input_usd_per_mtok / output_usd_per_mtok, or use limits.daily_tokens.",
        quote(config::modelName(cfg)));
  }
  agent.kernel =
      kernel::Kernel::New(cfg, *agent.provider, *agent.registry, *agent.memory, agent.ledger.get());
  return agent;
}

}  // namespace zelko::cmd
