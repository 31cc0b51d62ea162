// The configuration record and its file. Loading takes the file through a
// generic tree first, so the schema step can rewrite it and every number
// behaves as a double (integers exact up to 2^53); the tree is then decoded
// onto the defaults, the environment is applied and the result validated.
// Nothing here writes to disk except Save and Replace.

#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/url.h"
#include "config/schema.h"

namespace zelko::config {
namespace {

// Hosted OpenAI-compatible services that refuse requests without an API key.
constexpr std::string_view kHostedEndpointDomains[] = {
    "api.openai.com",                     // OpenAI
    kOpenRouterDomain,                    // OpenRouter
    "api.groq.com",                       // Groq
    "api.mistral.ai",                     // Mistral
    "api.together.xyz",                   // Together (original domain)
    "api.together.ai",                    // Together
    "api.deepinfra.com",                  // DeepInfra
    "api.fireworks.ai",                   // Fireworks
    "generativelanguage.googleapis.com",  // Google Generative Language API
    "api.perplexity.ai",                  // Perplexity
    "api.cohere.ai",                      // Cohere (its OpenAI-compatible API)
    "api.x.ai",                           // xAI
};

// "<home>/<name>", or the bare relative name when the home directory is unknown.
std::string underHome(std::string_view name) {
  const std::string home = homeDir();
  if (home.empty()) return std::string(name);
  return cleanPath(home + "/" + std::string(name));
}

// The value of an environment variable; unset and empty are the same.
std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The file holds credentials: any permission bit for group or others refuses
// it. When the status cannot be read the read that follows reports why.
Status checkMode(const std::string& path) {
  auto st = statPath(path);
  if (!st) return {};
  const unsigned mode = st->st_mode & 0777;
  if ((mode & 077) == 0) return {};
  return failf(
      "config {} has mode {:04o}: it holds credentials and must not be group/world readable — "
      "run `chmod 600 {}`",
      path, mode, path);
}

// The file's content. A configuration is a few kilobytes; anything over
// kMaxConfigBytes is refused unread rather than parsed into a tree many times
// its size.
Result<std::string> readConfigFile(const std::string& path) {
  ZELKO_ASSIGN_OR_RETURN(std::string content, readFileLimited(path, kMaxConfigBytes + 1));
  if (content.size() > kMaxConfigBytes) {
    return fail(
        Error(fmt::format("read {}: larger than 1 MiB, too large for a configuration file", path),
              ErrorKind::kTooLarge));
  }
  return content;
}

// Turns every number of the tree into a double, as a generic decode does.
// Iterative: the parser bounds the nesting, but there is no need to recurse.
void numbersToDoubles(Json& root) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (node->is_number()) {
      *node = node->get<double>();
    } else if (node->is_structured()) {
      for (Json& child : *node) pending.push_back(&child);
    }
  }
}

// The file's content as a generic object. A file holding only null reads as
// an empty object, like an empty configuration. Text that is not valid
// Unicode (a prompt typed in Latin-1, a lone "\ud800") reads as U+FFFD
// instead of failing the whole file.
Result<Json> parseTree(const std::string& path, std::string_view content) {
  auto tree = parseJsonLenient(content);
  if (!tree) return fail(Error::wrap(tree.error(), "parse {}", path));
  if (tree->is_null()) *tree = Json::object();
  if (!tree->is_object()) {
    return fail(Error::wrap(
        Error::format("json: cannot unmarshal {} into a configuration object", jsonTypeName(*tree)),
        "parse {}", path));
  }
  numbersToDoubles(*tree);
  return tree;
}

using FieldDecoder = std::function<Status(const Json& value, const std::string& name)>;

// A section decodes like a nested record: null leaves it as it is, anything but
// an object is a type error (and the other keys still decode).
FieldDecoder section(RecordDecoder decoder, std::string type) {
  return [decoder = std::move(decoder), type = std::move(type)](const Json& value,
                                                                const std::string& name) -> Status {
    if (value.is_null()) return {};
    if (!value.is_object()) return fail(unmarshalTypeError(value, name, type));
    return decoder.decode(value);
  };
}

// Decodes `tree` onto `cfg` in place; whatever decodes stays even when another
// key fails. Gives the first type error.
Status decodeRecord(const Json& tree, Config& cfg) {
  RecordDecoder anthropic("anthropic");
  anthropic.field("api_key", &cfg.Anthropic.APIKey)
      .field("model", &cfg.Anthropic.Model)
      .field("base_url", &cfg.Anthropic.BaseURL);
  RecordDecoder openai("openai_compat");
  openai.field("base_url", &cfg.OpenAI.BaseURL)
      .field("api_key", &cfg.OpenAI.APIKey)
      .field("model", &cfg.OpenAI.Model);
  RecordDecoder agent("agent");
  agent.field("system_prompt", &cfg.Agent.SystemPrompt)
      .field("context_budget_tokens", &cfg.Agent.ContextBudgetTokens)
      .field("max_output_tokens", &cfg.Agent.MaxOutputTokens)
      .field("max_tool_turns", &cfg.Agent.MaxToolTurns)
      .field("memory_max_bytes", &cfg.Agent.MemoryMaxBytes)
      .field("memory_namespace", &cfg.Agent.MemoryNamespace)
      .field("workspace_dir", &cfg.Agent.WorkspaceDir);
  RecordDecoder telegram("telegram");
  telegram.field("enabled", &cfg.Telegram.Enabled)
      .field("bot_token", &cfg.Telegram.BotToken)
      .field("allowed_chat_ids", &cfg.Telegram.AllowedChatIDs)
      .field("allowed_user_ids", &cfg.Telegram.AllowedUserIDs);
  RecordDecoder policy("policy");
  policy.field("exec_mode", &cfg.Policy.ExecMode)
      .field("exec_timeout_seconds", &cfg.Policy.ExecTimeoutSeconds)
      .field("deny_substrings", &cfg.Policy.DenySubstrings);
  RecordDecoder limits("limits");
  limits.field("daily_usd", &cfg.Limits.DailyUSD)
      .field("daily_tokens", &cfg.Limits.DailyTokens)
      .field("session_usd", &cfg.Limits.SessionUSD)
      .field("session_tokens", &cfg.Limits.SessionTokens)
      .field("show_meter", &cfg.Limits.ShowMeter)
      .field("input_usd_per_mtok", &cfg.Limits.InputUSDPerMTok)
      .field("output_usd_per_mtok", &cfg.Limits.OutputUSDPerMTok);

  RecordDecoder top("");
  top.field("schema_version", &cfg.SchemaVersion)
      .field("provider", &cfg.Provider)
      .field("anthropic", section(std::move(anthropic), "AnthropicConfig"))
      .field("openai_compat", section(std::move(openai), "OpenAIConfig"))
      .field("agent", section(std::move(agent), "AgentConfig"))
      .field("telegram", section(std::move(telegram), "TelegramConfig"))
      .field("policy", section(std::move(policy), "PolicyConfig"))
      .field("limits", section(std::move(limits), "LimitsConfig"))
      .field("data_dir", &cfg.DataDir);
  return top.decode(tree);
}

// Steps 5 to 7 of loading: parse, schema step, decode onto `cfg`. Gives the
// schema notices. `cfg` is untouched unless the final decoding was reached.
Result<std::vector<std::string>> decodeFile(const std::string& path, std::string_view content,
                                            Config& cfg) {
  ZELKO_ASSIGN_OR_RETURN(Json tree, parseTree(path, content));
  std::vector<std::string> notices = migrateSchema(tree, schemaUpgrades(), kSchemaVersion);
  // Decoding reads the upgraded tree as text, exactly as if the file had held
  // it: doubles that are whole numbers come back as integers, others do not
  // fit an integer key.
  auto again = parseJson(encodeJson(tree));
  if (!again) {
    return fail(Error::wrap(again.error(), "re-encode {} after schema migration", path));
  }
  if (auto s = decodeRecord(*again, cfg); !s) {
    return fail(Error::wrap(s.error(), "parse {}", path));
  }
  return notices;
}

// Environment overrides, in this order; an empty value counts as unset.
void applyEnvironment(Config& cfg) {
  if (auto v = envValue("ZELKO_ANTHROPIC_API_KEY"); !v.empty()) cfg.Anthropic.APIKey = v;
  if (auto v = envValue("ANTHROPIC_API_KEY"); !v.empty() && cfg.Anthropic.APIKey.empty()) {
    cfg.Anthropic.APIKey = v;
  }
  if (auto v = envValue("ZELKO_OPENAI_COMPAT_API_KEY"); !v.empty()) cfg.OpenAI.APIKey = v;
  // OpenRouter's own variable is honoured only for an OpenRouter endpoint, so
  // its key is never sent to some other server the operator configured.
  if (auto v = envValue("OPENROUTER_API_KEY");
      !v.empty() && cfg.OpenAI.APIKey.empty() && hostIs(cfg.OpenAI.BaseURL, kOpenRouterDomain)) {
    cfg.OpenAI.APIKey = v;
  }
  if (auto v = envValue("ZELKO_TELEGRAM_BOT_TOKEN"); !v.empty()) cfg.Telegram.BotToken = v;
  if (auto v = envValue("ZELKO_PROVIDER"); !v.empty()) cfg.Provider = v;
}

OrderedJson idList(const std::vector<int64_t>& ids) {
  // An empty list is written as null, as in a freshly made record.
  return ids.empty() ? OrderedJson(nullptr) : OrderedJson(ids);
}

// JSON has no form for NaN or the infinities; writing them would silently
// turn into null (and then the default) on the next load.
Status checkFinite(const Config& cfg) {
  const double amounts[] = {cfg.Limits.DailyUSD, cfg.Limits.SessionUSD, cfg.Limits.InputUSDPerMTok,
                            cfg.Limits.OutputUSDPerMTok};
  for (double v : amounts) {
    if (std::isnan(v)) return failf("json: unsupported value: NaN");
    if (std::isinf(v)) return failf("json: unsupported value: {}", v > 0 ? "+Inf" : "-Inf");
  }
  return {};
}

}  // namespace

const std::vector<std::string>& DefaultDenySubstrings() {
  static const std::vector<std::string> kList = {
      "rm -rf /",
      "rm -fr /",
      "rm -r -f /",
      "rm -f -r /",
      "rm -rf ~",
      "rm -fr ~",
      "rm -rf $home",
      "rm -fr $home",
      "mkfs",
      "find / -delete",
      "shred /dev/",
      "dd if=/dev/zero",
      "dd if=/dev/urandom",
      "dd if=/dev/random",
      "of=/dev/sd",
      "of=/dev/nvme",
      "of=/dev/vd",
      "of=/dev/hd",
      "> /dev/sd",
      ":(){",
      "chmod -r 777 /",
      "shutdown",
      "reboot",
      "init 0",
      "init 6",
      "/.ssh/id_",
      "authorized_keys",
  };
  return kList;
}

Config Default() {
  Config cfg;
  cfg.Agent.WorkspaceDir = underHome(".zelko-workspace");
  cfg.Policy.DenySubstrings = DefaultDenySubstrings();
  cfg.DataDir = underHome(".zelko");
  return cfg;
}

std::string Path() {
  if (std::string path = envValue("ZELKO_CONFIG"); !path.empty()) return path;
  return underHome(".zelko/config.json");
}

Loaded Load() {
  Loaded out{Default(), {}};
  const std::string path = Path();
  if (auto s = checkMode(path); !s) {
    out.status = std::move(s);
    return out;
  }
  auto content = readConfigFile(path);
  if (content) {
    auto notices = decodeFile(path, *content, out.config);
    if (!notices) {
      out.status = fail(std::move(notices).error());
      return out;
    }
    out.config.Deprecations = std::move(*notices);
  } else if (!content.error().is(ErrorKind::kNotFound)) {
    out.status = fail(std::move(content).error());
    return out;
  }
  applyEnvironment(out.config);
  out.status = out.config.Validate();
  return out;
}

std::string Config::Encode() const {
  OrderedJson anthropic = OrderedJson::object();
  anthropic["api_key"] = Anthropic.APIKey;
  anthropic["model"] = Anthropic.Model;
  anthropic["base_url"] = Anthropic.BaseURL;

  OrderedJson openai = OrderedJson::object();
  openai["base_url"] = OpenAI.BaseURL;
  openai["api_key"] = OpenAI.APIKey;
  openai["model"] = OpenAI.Model;

  OrderedJson agent = OrderedJson::object();
  agent["system_prompt"] = Agent.SystemPrompt;
  agent["context_budget_tokens"] = Agent.ContextBudgetTokens;
  agent["max_output_tokens"] = Agent.MaxOutputTokens;
  agent["max_tool_turns"] = Agent.MaxToolTurns;
  agent["memory_max_bytes"] = Agent.MemoryMaxBytes;
  agent["memory_namespace"] = Agent.MemoryNamespace;
  agent["workspace_dir"] = Agent.WorkspaceDir;

  OrderedJson telegram = OrderedJson::object();
  telegram["enabled"] = Telegram.Enabled;
  telegram["bot_token"] = Telegram.BotToken;
  telegram["allowed_chat_ids"] = idList(Telegram.AllowedChatIDs);
  telegram["allowed_user_ids"] = idList(Telegram.AllowedUserIDs);

  OrderedJson policy = OrderedJson::object();
  policy["exec_mode"] = Policy.ExecMode;
  policy["exec_timeout_seconds"] = Policy.ExecTimeoutSeconds;
  policy["deny_substrings"] = OrderedJson(Policy.DenySubstrings);

  OrderedJson limits = OrderedJson::object();
  limits["daily_usd"] = Limits.DailyUSD;
  limits["daily_tokens"] = Limits.DailyTokens;
  limits["session_usd"] = Limits.SessionUSD;
  limits["session_tokens"] = Limits.SessionTokens;
  limits["show_meter"] = Limits.ShowMeter;
  limits["input_usd_per_mtok"] = Limits.InputUSDPerMTok;
  limits["output_usd_per_mtok"] = Limits.OutputUSDPerMTok;

  OrderedJson root = OrderedJson::object();
  root["schema_version"] = SchemaVersion;
  root["provider"] = Provider;
  root["anthropic"] = std::move(anthropic);
  root["openai_compat"] = std::move(openai);
  root["agent"] = std::move(agent);
  root["telegram"] = std::move(telegram);
  root["policy"] = std::move(policy);
  root["limits"] = std::move(limits);
  root["data_dir"] = DataDir;
  return encodeJson(root, 2);
}

namespace {

// The file a write to `path` lands in: `path` itself, or the end of its
// chain of symbolic links (which need not exist yet).
Result<std::string> linkTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return fail(Error::fromErrno(errno, "lstat", current));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return fail(Error::fromErrno(errno, "readlink", current));
    if (static_cast<size_t>(n) == target.size()) continue;  // grew meanwhile: read it again
    target.resize(static_cast<size_t>(n));
    current = target.starts_with('/') ? target : joinPath(dirName(current), target);
  }
  return fail(Error::fromErrno(ELOOP, "resolve", path));
}

}  // namespace

Status Config::Replace() const {
  ZELKO_RETURN_IF_ERROR(checkFinite(*this));
  const std::string path = Path();
  ZELKO_ASSIGN_OR_RETURN(std::string target, linkTarget(path));
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  return replaceFileAtomic(target, Encode(), mode);
}

Status Config::Save() const {
  const std::string path = Path();
  ZELKO_RETURN_IF_ERROR(mkdirAll(dirName(path), 0700));
  ZELKO_RETURN_IF_ERROR(checkFinite(*this));
  return writeFileInPlace(path, Encode(), 0600);
}

std::string modelName(const Config& cfg) {
  return cfg.Provider == "openai-compat" ? cfg.OpenAI.Model : cfg.Anthropic.Model;
}

bool hostIs(std::string_view url, std::string_view domain) {
  std::optional<std::string> host = urlHost(url);
  if (!host) return false;
  const std::string lower = toLowerUnicode(*host);
  if (lower == domain) return true;
  return lower.size() > domain.size() && lower.ends_with(domain) &&
         lower[lower.size() - domain.size() - 1] == '.';
}

bool RemoteEndpointNeedsKey(std::string_view url) {
  for (std::string_view domain : kHostedEndpointDomains) {
    if (hostIs(url, domain)) return true;
  }
  return false;
}

MissingCredential missingCredential(const Config& cfg) {
  if (cfg.Provider == "anthropic" && cfg.Anthropic.APIKey.empty()) {
    return MissingCredential::kAnthropicKey;
  }
  if (cfg.Provider == "openai-compat" && cfg.OpenAI.APIKey.empty() &&
      RemoteEndpointNeedsKey(cfg.OpenAI.BaseURL)) {
    return MissingCredential::kOpenAICompatKey;
  }
  return MissingCredential::kNone;
}

}  // namespace zelko::config
