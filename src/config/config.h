#pragma once

// The configuration record: every setting of the program, stored as one JSON
// file (config.json) and overridden by a few environment variables at load
// time. Loading never writes; Save writes the record back in its fixed key order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelko::config {

// The schema version this program reads and writes.
inline constexpr int64_t kSchemaVersion = 1;
// The largest configuration file Load reads (1 MiB).
inline constexpr size_t kMaxConfigBytes = 1 << 20;

inline constexpr std::string_view kDefaultAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultOpenAIBaseURL = "http://127.0.0.1:11434/v1";
inline constexpr std::string_view kOpenRouterDomain = "openrouter.ai";

// The environment variables Load takes credentials from (API keys, the bot
// token). Their values must not stay where /proc shows a process's start-up
// environment; the program hides them first thing (base/environ_scrub.h).
inline constexpr std::array<std::string_view, 5> kCredentialEnvVars = {
    "ZELKO_ANTHROPIC_API_KEY", "ANTHROPIC_API_KEY", "ZELKO_OPENAI_COMPAT_API_KEY",
    "OPENROUTER_API_KEY", "ZELKO_TELEGRAM_BOT_TOKEN"};

// The built-in deny list of the exec policy, all lower case. The policy engine
// always applies it, whatever the configuration says.
const std::vector<std::string>& DefaultDenySubstrings();

struct AnthropicConfig {
  std::string APIKey;
  std::string Model = "claude-sonnet-4-6";
  std::string BaseURL = std::string(kDefaultAnthropicBaseURL);
  bool operator==(const AnthropicConfig&) const = default;
};

struct OpenAIConfig {
  std::string BaseURL = std::string(kDefaultOpenAIBaseURL);
  std::string APIKey;
  std::string Model = "qwen3:8b";
  bool operator==(const OpenAIConfig&) const = default;
};

struct AgentConfig {
  std::string SystemPrompt =
      "You are zelko, a concise personal agent. Prefer short answers. Use tools only when needed.";
  int64_t ContextBudgetTokens = 8000;
  int64_t MaxOutputTokens = 1024;
  int64_t MaxToolTurns = 8;
  int64_t MemoryMaxBytes = 4096;
  std::string MemoryNamespace;
  std::string WorkspaceDir;  // Default(): "<home>/.zelko-workspace"
  bool operator==(const AgentConfig&) const = default;
};

struct TelegramConfig {
  bool Enabled = false;
  std::string BotToken;
  std::vector<int64_t> AllowedChatIDs;
  std::vector<int64_t> AllowedUserIDs;
  bool operator==(const TelegramConfig&) const = default;
};

struct PolicyConfig {
  std::string ExecMode = "ask";
  int64_t ExecTimeoutSeconds = 60;
  std::vector<std::string> DenySubstrings;  // Default(): a copy of DefaultDenySubstrings()
  bool operator==(const PolicyConfig&) const = default;
};

// 0 means "no cap" for the caps and "no price" for the prices.
struct LimitsConfig {
  double DailyUSD = 5;
  int64_t DailyTokens = 0;
  double SessionUSD = 0;
  int64_t SessionTokens = 0;
  bool ShowMeter = true;
  double InputUSDPerMTok = 0;
  double OutputUSDPerMTok = 0;
  bool operator==(const LimitsConfig&) const = default;
};

struct Config {
  int64_t SchemaVersion = kSchemaVersion;
  std::string Provider = "anthropic";
  AnthropicConfig Anthropic;
  OpenAIConfig OpenAI;
  AgentConfig Agent;
  TelegramConfig Telegram;
  PolicyConfig Policy;
  LimitsConfig Limits;
  std::string DataDir;  // Default(): "<home>/.zelko"
  // Notices of the schema step; never read from or written to the file.
  std::vector<std::string> Deprecations;

  // Writes the record to Path(): parent directories created with mode 0700,
  // indented JSON in table key order, mode 0600 for a new file (an existing
  // file is overwritten in place and keeps its mode).
  Status Save() const;
  // Replaces the file at Path() atomically (base/files.h replaceFileAtomic):
  // a crash or a full disk leaves the old file or the new one, never a
  // truncated one. A symbolic link at Path() stays a link and the file at the
  // end of its chain is replaced (or created, when the chain dangles); an
  // existing file keeps its mode, a new one gets 0600. Nothing is created
  // above the file. Fails as Save does for amounts JSON cannot hold, and with
  // the failing step for a link that cannot be read or a chain that loops.
  Status Replace() const;
  // The first failed validation rule, or success. No side effects.
  Status Validate() const;
  // The record as written by Save (indented, no newline at the end).
  std::string Encode() const;

  bool operator==(const Config&) const = default;
};

// A new record holding the defaults (paths under $HOME, relative when unknown).
Config Default();

// $ZELKO_CONFIG when set and non-empty, else "<home>/.zelko/config.json".
std::string Path();

// The effective configuration and the first error met. On error the record
// holds what loading had reached (see config.cc). A file that is not a
// regular file (a FIFO, a device) or holds more than kMaxConfigBytes is
// refused without being read; parse errors give line and column, never the
// file's text, which holds credentials.
struct Loaded {
  Config config;
  Status status;
};
Loaded Load();

// The model of the selected provider: openai_compat.model when provider is
// exactly "openai-compat", else anthropic.model.
std::string modelName(const Config& cfg);

// Whether the host of `url` is `domain` or a subdomain of it (host lower-cased,
// `domain` compared verbatim). False when the URL does not parse.
bool hostIs(std::string_view url, std::string_view domain);

// Whether `url` points at a hosted service that needs an API key.
bool RemoteEndpointNeedsKey(std::string_view url);

// The credential the selected provider obviously lacks. An Anthropic provider
// always needs its key; an OpenAI-compatible endpoint needs one only on a
// hosted service (RemoteEndpointNeedsKey), never on a local server or a
// private gateway. Any other provider value lacks nothing here (validation
// rejects it). The start-up hint and the diagnostics both ask this, so they
// can never disagree about what is missing.
enum class MissingCredential { kNone, kAnthropicKey, kOpenAICompatKey };
MissingCredential missingCredential(const Config& cfg);

// Whether two cleaned absolute directories overlap: equal, one of them the
// root "/", or one inside the other. A sibling that merely shares a name
// prefix ("/home/u/.zelko2" beside "/home/u/.zelko") does not overlap.
bool dirsOverlap(std::string_view a, std::string_view b);

// What must stay out of the model's reach: the data directory as configured
// and, when symbolic links make it differ, as resolved, and the configuration
// file at `config_path` when it lies outside the data directory (it holds the
// keys). The exec policy matches commands against these, and the kernel keeps
// commands out of them, so both get this one list.
std::vector<std::string> protectedPaths(const Config& cfg, const std::string& config_path);

}  // namespace zelko::config
