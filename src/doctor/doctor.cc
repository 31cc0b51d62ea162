// The checks of the diagnostics report, in report order. Every check reads the
// record that loading returned, also when loading failed, so a broken file
// still gets a full picture (of the defaults, or of what did decode). Texts
// from outside the report's own wording pass the report's redaction before
// they are shown, and every message is shown with its control characters
// escaped, so a configuration value cannot forge a row or drive the terminal.

#include "doctor/doctor.h"

#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/redact.h"
#include "base/text.h"
#include "budget/ledger.h"
#include "ctxbudget/estimate.h"
#include "doctor/runtime_info.h"
#include "eventlog/reader.h"
#include "memory/store.h"
#include "policy/policy_engine.h"

namespace zelko::doctor {
namespace {

constexpr size_t kNameWidth = 22;

Check pass(std::string name, std::string msg) {
  return {std::move(name), true, false, std::move(msg)};
}
Check warning(std::string name, std::string msg) {
  return {std::move(name), false, true, std::move(msg)};
}
Check failure(std::string name, std::string msg) {
  return {std::move(name), false, false, std::move(msg)};
}

bool isOpenAICompat(const config::Config& cfg) { return cfg.Provider == "openai-compat"; }

// Permission bits in the ten-character listing form: "-rw-r--r--".
std::string listingForm(unsigned mode) {
  std::string out = "-";
  for (int shift = 6; shift >= 0; shift -= 3) {
    out += (mode >> shift) & 4 ? 'r' : '-';
    out += (mode >> shift) & 2 ? 'w' : '-';
    out += (mode >> shift) & 1 ? 'x' : '-';
  }
  return out;
}

Check configCheck(const config::Loaded& loaded, const std::string& path, const Redactor& scrub) {
  if (!loaded.status) return failure("config", scrub(loaded.status.error().message()));
  return pass("config", scrub(path));
}

Check schemaCheck(const config::Config& cfg) {
  if (!cfg.Deprecations.empty()) {
    return pass("config schema",
                fmt::format("v{} — {}", cfg.SchemaVersion, fmt::join(cfg.Deprecations, "; ")));
  }
  return pass("config schema",
              fmt::format("v{} (current: v{})", cfg.SchemaVersion, config::kSchemaVersion));
}

// Loading refuses a group- or world-accessible file; this row says how to fix
// it. Links are followed, as loading follows them.
Check permissionsCheck(const std::string& path, const Redactor& scrub) {
  auto st = statPath(path);
  if (!st)
    return pass("config permissions", "no config file yet (defaults in use) — run: zelko init");
  const unsigned mode = st->st_mode & 0777;
  if ((mode & 077) != 0) {
    const std::string shown = scrub(path);
    return warning("config permissions",
                   fmt::format("{} is {} — run: chmod 600 {}", shown, listingForm(mode), shown));
  }
  return pass("config permissions", "0600");
}

std::optional<Check> credentialsCheck(const config::Config& cfg, const Redactor& scrub) {
  const config::MissingCredential missing = config::missingCredential(cfg);
  if (cfg.Provider == "anthropic") {
    if (missing == config::MissingCredential::kAnthropicKey) {
      return failure("provider credentials",
                     "anthropic api_key missing (set ZELKO_ANTHROPIC_API_KEY or config)");
    }
    return pass("provider credentials",
                "anthropic key present (" + maskSecret(cfg.Anthropic.APIKey) + ")");
  }
  if (isOpenAICompat(cfg)) {
    const std::string url = scrub(cfg.OpenAI.BaseURL);
    if (missing == config::MissingCredential::kOpenAICompatKey) {
      return failure("provider credentials", "openai-compat endpoint " + url +
                                                 " requires an API key but none is set (export "
                                                 "ZELKO_OPENAI_COMPAT_API_KEY)");
    }
    return pass("provider credentials", "openai-compat endpoint " + url);
  }
  return std::nullopt;  // validation reports an unknown provider in the first row
}

// A plain GET without credentials: any HTTP answer, whatever its status, shows
// the endpoint is there. The client follows no redirects, so nothing is sent to
// a host the operator did not configure.
Check reachabilityCheck(const config::Config& cfg, HttpClient& probe, const Redactor& scrub) {
  HttpRequest request;
  request.url = isOpenAICompat(cfg) ? cfg.OpenAI.BaseURL : cfg.Anthropic.BaseURL;
  auto response = probe.Send(request, Context::background());
  const std::string url = scrub(request.url);
  if (!response) {
    return warning("provider reachability",
                   fmt::format("{}: {}", url, scrub(response.error().message())));
  }
  return pass("provider reachability", fmt::format("{} (HTTP {})", url, response->status));
}

// The engine exactly as the kernel builds it, so the count includes the
// built-in rules that configuration cannot remove.
Check policyCheck(const config::Config& cfg, const Redactor& scrub) {
  const policy::Engine engine(cfg.Policy, {cfg.DataDir});
  return pass("policy",
              fmt::format("exec_mode={}, {} deny rules active (defaults are always included)",
                          scrub(engine.ExecMode()), engine.DenyRules().size()));
}

// A dollar cap without a known price can never trigger: the ledger counts $0
// for every call. That is a brake that looks set and is not, hence a failure.
Check spendCapCheck(const config::Config& cfg, const Redactor& scrub) {
  const config::LimitsConfig& l = cfg.Limits;
  if (l.DailyUSD <= 0 && l.DailyTokens < 1) {
    return pass("spend cap",
                "no daily cap set — zelko won't halt on spend. Set limits.daily_usd (or "
                "daily_tokens) to enable the brake.");
  }
  const std::string model = config::modelName(cfg);
  if (l.DailyUSD > 0 && !budget::isPriced(model, l)) {
    return failure("spend cap",
                   fmt::format("limits.daily_usd is set but no price is known for {} — the "
                               "DOLLAR cap is INERT. Set limits.input/output_usd_per_mtok.",
                               scrub(quote(model))));
  }
  std::vector<std::string> parts;
  if (l.DailyUSD > 0) parts.push_back(fmt::format("${:.2f}/day", l.DailyUSD));
  if (l.DailyTokens >= 1) parts.push_back(fmt::format("{} tok/day", l.DailyTokens));
  return pass("spend cap", fmt::format("active: {} (fail-closed)", fmt::join(parts, ", ")));
}

// The paths are checked with their links resolved, as `chat` and `run` see
// them (a workspace that reaches the data directory through a link overlaps
// it just the same), and shown as configured, made absolute: the names the
// operator wrote, not where their links lead.
std::optional<Check> workspaceCheck(const config::Config& cfg, const Redactor& scrub) {
  const Result<std::string> workspace = absolutePath(cfg.Agent.WorkspaceDir);
  const Result<std::string> data = absolutePath(cfg.DataDir);
  if (!workspace || !data) return std::nullopt;
  const std::string ws = scrub(*workspace);
  const std::string dd = scrub(*data);
  if (config::dirsOverlap(resolvedPath(*workspace), resolvedPath(*data))) {
    return failure("workspace isolation",
                   fmt::format("workspace {} overlaps data dir {} — file tools could reach "
                               "config.json and the event log",
                               ws, dd));
  }
  return pass("workspace isolation", fmt::format("{} (disjoint from {})", ws, dd));
}

Check telegramCheck(const config::TelegramConfig& tg) {
  if (!tg.Enabled) return pass("telegram", "disabled");
  if (tg.BotToken.empty()) return failure("telegram", "enabled but bot_token missing");
  if (tg.AllowedChatIDs.empty()) {
    return failure("telegram",
                   "enabled but allowed_chat_ids empty — zelko refuses to run an open bot");
  }
  return pass("telegram", fmt::format("token present ({}), {} allowlisted chats",
                                      maskSecret(tg.BotToken), tg.AllowedChatIDs.size()));
}

Check dataDirCheck(const config::Config& cfg, const Redactor& scrub) {
  if (auto made = mkdirAll(cfg.DataDir, 0700); !made) {
    return failure("data dir", scrub(made.error().message()));
  }
  return pass("data dir", scrub(cfg.DataDir));
}

// Memory is injected into a prompt only while system prompt plus memory stay
// within a quarter of the context budget; beyond that the agent silently runs
// without it, which this row makes visible.
Check memoryCheck(const config::Config& cfg, const Redactor& scrub) {
  const auto store = memory::Store::New(cfg.DataDir, cfg.Agent.MemoryMaxBytes);
  std::vector<std::string> candidates;
  std::string scope;
  if (!cfg.Agent.MemoryNamespace.empty()) {
    candidates.push_back(cfg.Agent.MemoryNamespace);
    scope = "namespace " + cfg.Agent.MemoryNamespace;
  } else {
    candidates = store->Namespaces();
    scope = "per-session";
  }
  // The largest estimate wins; on a tie the first one listed.
  std::string largest_name;
  int64_t largest = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const int64_t estimate = ctxbudget::EstimateTokens(store->Read(candidates[i]));
    if (i == 0 || estimate > largest) {
      largest = estimate;
      largest_name = candidates[i];
    }
  }
  const int64_t budget = cfg.Agent.ContextBudgetTokens;
  const int64_t system = ctxbudget::EstimateTokens(cfg.Agent.SystemPrompt);
  const int64_t quarter = budget / 4;
  if (system + largest > quarter) {
    return warning("memory size",
                   fmt::format("memory ({}) ≈{} tokens + system prompt ≈{} exceeds the {}-token "
                               "quarter-budget and will be EXCLUDED — prune {} or shorten the "
                               "system prompt",
                               scrub(largest_name), largest, system, quarter,
                               scrub(store->Path(largest_name))));
  }
  return pass("memory size",
              fmt::format("{}, largest ≈{} tokens (budget {})", scrub(scope), largest, budget));
}

// A sessions directory that cannot be listed (a file in its place, no
// permission) means every turn will fail to open its log: that is a failure,
// not something to leave out of the report.
Check sessionsCheck(const config::Config& cfg, const Redactor& scrub) {
  auto sessions = eventlog::Sessions(cfg.DataDir);
  if (!sessions) return failure("sessions", scrub(sessions.error().message()));
  return pass("sessions", fmt::format("{} session logs", sessions->size()));
}

Check runtimeCheck() {
  return pass("runtime", fmt::format("{}, heap {} KB", runtimeVersion(), heapInUseBytes() / 1024));
}

}  // namespace

Redactor reportRedactor(const config::Config& cfg) {
  Redactor redact = Redactor::ForErrors();
  for (const std::string* secret :
       {&cfg.Anthropic.APIKey, &cfg.OpenAI.APIKey, &cfg.Telegram.BotToken}) {
    redact.hideSecret(*secret, maskSecret(*secret));
  }
  redact.hideURL(cfg.Anthropic.BaseURL).hideURL(cfg.OpenAI.BaseURL);
  return redact;
}

std::vector<Check> runChecks(const config::Loaded& loaded, const std::string& config_path,
                             HttpClient& probe) {
  const config::Config& cfg = loaded.config;
  const Redactor scrub = reportRedactor(cfg);
  std::vector<Check> checks;
  checks.push_back(configCheck(loaded, config_path, scrub));
  checks.push_back(schemaCheck(cfg));
  checks.push_back(permissionsCheck(config_path, scrub));
  if (auto c = credentialsCheck(cfg, scrub)) checks.push_back(std::move(*c));
  checks.push_back(reachabilityCheck(cfg, probe, scrub));
  checks.push_back(policyCheck(cfg, scrub));
  checks.push_back(spendCapCheck(cfg, scrub));
  if (auto c = workspaceCheck(cfg, scrub)) checks.push_back(std::move(*c));
  checks.push_back(telegramCheck(cfg.Telegram));
  checks.push_back(dataDirCheck(cfg, scrub));
  checks.push_back(memoryCheck(cfg, scrub));
  checks.push_back(sessionsCheck(cfg, scrub));
  checks.push_back(runtimeCheck());
  return checks;
}

Report renderReport(const std::vector<Check>& checks) {
  Report report;
  report.healthy = true;
  for (const Check& c : checks) {
    std::string_view mark = "✔";
    if (!c.ok) mark = c.warn ? "⚠" : "✘";
    if (!c.ok && !c.warn) report.healthy = false;
    std::string name = c.name;
    if (name.size() < kNameWidth) name.append(kNameWidth - name.size(), ' ');
    report.text += fmt::format(" {} {} {}\n", mark, name, escapeControlsInLine(c.msg));
  }
  report.text += report.healthy
                     ? "\nzelko doctor: all critical checks passed.\n"
                     : "\nzelko doctor: FAILURES above must be fixed before `zelko run`.\n";
  return report;
}

HttpClientOptions probeClientOptions(std::chrono::milliseconds timeout) {
  return {.timeout = timeout, .max_body_bytes = 1};
}

Report Run() {
  const config::Loaded loaded = config::Load();
  const auto probe = HttpClient::New(probeClientOptions());
  return renderReport(runChecks(loaded, config::Path(), *probe));
}

}  // namespace zelko::doctor
