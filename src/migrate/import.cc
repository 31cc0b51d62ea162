// The mapping from scavenged settings to zelko's configuration. Keys are
// looked up under several names each, because the installations we import
// from have spelt the same setting many ways over their versions.

#include "migrate/import.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/unicode.h"

namespace zelko::migrate {
namespace {

// Order is priority: firstString takes the first of these names that holds a non-blank string, so
// "system_prompt" wins over "persona" when both are set.
constexpr std::string_view kSystemPromptKeys[] = {
    "system_prompt", "systemprompt", "persona",        "instructions", "prompt",
    "agent_prompt",  "character",    "system_message", "systemmessage"};
// Model names are tried in this order, and only strings count, so a number stored under one of
// them is skipped.
constexpr std::string_view kModelKeys[] = {"model",        "model_name",      "llm_model",
                                           "chat_model",   "anthropic_model", "openai_model",
                                           "default_model"};
// The base URL found here also steers provider inference in mapProvider, where a local or
// OpenRouter address forces openai-compat.
constexpr std::string_view kBaseURLKeys[] = {"base_url",        "baseurl",         "api_base",
                                             "apibase",         "openai_base_url", "ollama_host",
                                             "ollama_base_url", "endpoint"};
constexpr std::string_view kProviderKeys[] = {"provider", "llm_provider", "backend", "llm"};
// Unlike the string lists, every one of these keys is read and their identifiers merged, so
// "admins" and "owner_id" together give one combined allow-list.
constexpr std::string_view kChatIDKeys[] = {
    "allowed_chat_ids", "allowedchatids", "allowlist", "allowed_users", "allowed_ids",     "admins",
    "admin_ids",        "owner_id",       "owner",     "whitelist",     "allowed_user_ids"};
// Only whether these keys are present matters; their values are never read or copied.
constexpr std::string_view kBotTokenKeys[] = {"telegram_bot_token", "bot_token", "telegram_token"};
// The .env variables looked at: credentials named in the report, and the
// home variable that tells a Hermes installation.
constexpr std::string_view kEnvNames[] = {"ANTHROPIC_API_KEY", "OPENROUTER_API_KEY",
                                          "OPENAI_API_KEY",    "TELEGRAM_BOT_TOKEN",
                                          "BOT_TOKEN",         "HERMES_HOME"};
// Keys present here are only reported as needing attention; nothing from them reaches the
// configuration.
constexpr std::string_view kAllowListKeys[] = {"allowed_commands", "command_allowlist",
                                               "tools_allowlist", "allowed_tools"};

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Keys are stored folded, so the lookup name is folded the same way before the search.
bool hasKey(const Scavenged& found, std::string_view key) {
  return found.kv.contains(foldKey(key));
}

// A variable that is set but empty counts as absent, so "ANTHROPIC_API_KEY=" in a .env file infers
// nothing and raises no secret line.
bool hasEnv(const Scavenged& found, const char* name) {
  auto it = found.env.find(name);
  return it != found.env.end() && !it->second.empty();
}

// A whole decimal integer with an optional sign, within the signed 64-bit range.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // The plus sign is stripped because from_chars accepts only a minus sign; checking for a minus
  // right after it keeps "+-5" from parsing as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end check rejects trailing text such as "12abc"; an empty piece, as from "1,,2" or a lone
  // "+", gives nothing.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A JSON number as an identifier, fraction dropped; nothing when out of range.
std::optional<int64_t> numberToInt64(const Json& v) {
  // Signed and unsigned integers are read exactly; an unsigned value above 2^63-1 cannot be held,
  // so it gives nothing.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // Any other number is a floating value, truncated toward zero: 12.9 becomes 12 and -3.7 becomes
  // -3 before the range check.
  const double d = std::trunc(v.get<double>());
  // 2^63 is exact as a double; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  // NaN and infinities fail isfinite; -2^63 itself passes because it is exactly representable in
  // int64.
  if (!std::isfinite(d) || d < -kLimit || d >= kLimit) return std::nullopt;
  return static_cast<int64_t>(d);
}

// `text` from the source as it may enter the configuration under `key`, its
// control characters dropped (line breaks and tabs kept when `multi_line`),
// noting the key when anything was dropped.
std::string taken(std::string_view text, bool multi_line, std::string_view key, Report& report) {
  std::string clean = dropControls(text, multi_line);
  // The key is recorded once per call whenever any byte was removed, whatever the count.
  if (clean != text) report.cleaned.emplace_back(key);
  return clean;
}

void mapSystemPrompt(config::Config& cfg, const Scavenged& found, Report& report) {
  // A prompt under a configuration key wins over one read from a prompt file; found.prompt is used
  // only when no key gives one.
  if (std::string prompt = firstString(found, kSystemPromptKeys); !prompt.empty()) {
    // Passing true keeps line breaks and tabs, which a multi-line persona needs.
    cfg.Agent.SystemPrompt = taken(prompt, true, "agent.system_prompt", report);
    report.noteMapped("agent.system_prompt ← config key");
  } else if (!found.prompt.empty()) {
    cfg.Agent.SystemPrompt = taken(found.prompt, true, "agent.system_prompt", report);
    // The report names the file the prompt came from, held in promptSrc.
    report.noteMapped("agent.system_prompt ← " + found.promptSrc);
  } else {
    report.skip("system prompt / persona — none found (keeping zelko default)");
  }
}

}  // namespace

// Keys are tried in array order; a key that is missing, holds a non-string or holds only white
// space falls through to the next.
std::string firstString(const Scavenged& found, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = found.kv.find(foldKey(key));
    if (it == found.kv.end() || !it->second.is_string()) continue;
    std::string_view text = trimSpace(it->second.get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return {};
}

bool isPlaceholder(std::string_view text) {
  // Comparison is on the trimmed, lower-cased text, so " Default " and "DEFAULT" are both
  // placeholders.
  const std::string t = toLowerUnicode(trimSpace(text));
  if (t.empty()) return true;
  for (std::string_view p :
       {"auto", "none", "null", "model", "default", "example", "changeme", "your-model"}) {
    if (t == p) return true;
  }
  return false;
}

std::vector<int64_t> toInt64s(const Json& value) {
  std::vector<int64_t> ids;
  // Pieces that do not parse are dropped one by one, so one bad entry does not lose the rest.
  auto add = [&ids](std::optional<int64_t> id) {
    if (id) ids.push_back(*id);
  };
  if (value.is_number()) {
    add(numberToInt64(value));
  } else if (value.is_string()) {
    // A string such as "123, 456,abc" is split on commas and each piece trimmed, giving 123 and
    // 456.
    std::string_view rest = value.get_ref<const std::string&>();
    while (true) {
      size_t comma = rest.find(',');
      add(parseDecimal(trimSpace(rest.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (value.is_array()) {
    // Elements that are neither numbers nor strings, such as nested lists or objects, are skipped.
    for (const Json& e : value) {
      if (e.is_number()) add(numberToInt64(e));
      if (e.is_string()) add(parseDecimal(trimSpace(e.get_ref<const std::string&>())));
    }
  }
  return ids;
}

std::vector<int64_t> dedupeInt64(std::vector<int64_t> ids) {
  // unique removes only adjacent repeats, so sorting first is needed: [5, 3, 5] becomes [3, 5].
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Builds the filter handed to scavenge, so the walk keeps only these folded keys and the named
// environment variables.
Scavenged wantedOnly() {
  KeySet keys;
  for (auto list : {std::span<const std::string_view>(kSystemPromptKeys),
                    std::span<const std::string_view>(kModelKeys),
                    std::span<const std::string_view>(kBaseURLKeys),
                    std::span<const std::string_view>(kProviderKeys),
                    std::span<const std::string_view>(kChatIDKeys),
                    std::span<const std::string_view>(kBotTokenKeys),
                    std::span<const std::string_view>(kAllowListKeys)}) {
    // Folding here uses the same foldKey as the lookups, so stored keys and looked-up names meet
    // in the same form.
    for (std::string_view key : list) keys.insert(foldKey(key));
  }
  Scavenged found;
  found.wanted = std::move(keys);
  found.wanted_env = KeySet(std::begin(kEnvNames), std::end(kEnvNames));
  return found;
}

void mapProvider(config::Config& cfg, const Scavenged& found, Report& report) {
  const std::string model = firstString(found, kModelKeys);
  const std::string url = firstString(found, kBaseURLKeys);
  // The provider name is lower-cased before matching, as is the model below; the URL is matched as
  // found.
  const std::string prov = toLowerUnicode(firstString(found, kProviderKeys));

  const bool local = !url.empty() && (contains(url, "11434") || contains(url, "127.0.0.1") ||
                                      contains(url, "localhost") || contains(url, "ollama"));
  const bool router = !url.empty() && contains(url, "openrouter");
  const bool anthropic = contains(prov, "anthropic") || contains(toLowerUnicode(model), "claude") ||
                         hasEnv(found, "ANTHROPIC_API_KEY");
  // openai-compat is checked first, so a local URL with model "claude-x" still gives
  // openai-compat; anthropic applies only when no openai signal is present.
  const bool openai = local || router || contains(prov, "openai") || contains(prov, "ollama") ||
                      hasEnv(found, "OPENAI_API_KEY") || hasEnv(found, "OPENROUTER_API_KEY");

  // A placeholder model leaves the default model in place but does not block provider inference.
  const bool usable = !model.empty() && !isPlaceholder(model);
  if (!model.empty() && !usable) {
    report.skip(fmt::format(
        "model — found placeholder {}, keeping zelko default (set a real model in config)",
        quote(model)));
  }

  if (openai) {
    cfg.Provider = "openai-compat";
    if (!url.empty()) {
      cfg.OpenAI.BaseURL = taken(url, false, "openai_compat.base_url", report);
      // The URL is masked before it enters the report, which is shown to the operator.
      report.noteMapped("openai_compat.base_url ← " + maskURL(cfg.OpenAI.BaseURL));
    }
    if (usable) {
      cfg.OpenAI.Model = taken(model, false, "openai_compat.model", report);
      report.noteMapped("openai_compat.model ← " + cfg.OpenAI.Model);
    }
    report.noteMapped("provider ← openai-compat (inferred)");
  } else if (anthropic) {
    cfg.Provider = "anthropic";
    if (usable) {
      cfg.Anthropic.Model = taken(model, false, "anthropic.model", report);
      report.noteMapped("anthropic.model ← " + cfg.Anthropic.Model);
    }
    report.noteMapped("provider ← anthropic (inferred)");
  } else {
    // With neither signal, cfg.Provider stays as given in base and is named in the report.
    report.skip("provider/model — no clear signal (keeping zelko default: " + cfg.Provider + ")");
  }

  // Only the names of the variables are reported, never their values.
  if (hasEnv(found, "ANTHROPIC_API_KEY")) {
    report.secret(
        "ANTHROPIC_API_KEY found — zelko reads it from the environment automatically; export it "
        "for the zelko service (not copied into config.json).");
  }
  if (hasEnv(found, "OPENROUTER_API_KEY")) {
    report.secret(fmt::format(
        "OPENROUTER_API_KEY found — zelko uses it only when the base URL is {}; export it for the "
        "service.",
        config::kOpenRouterDomain));
  }
  if (hasEnv(found, "OPENAI_API_KEY")) {
    report.secret(
        "OPENAI_API_KEY found — set ZELKO_OPENAI_COMPAT_API_KEY for zelko's openai-compat "
        "provider.");
  }
}

void mapTelegram(config::Config& cfg, const Scavenged& found, Report& report) {
  std::vector<int64_t> ids;
  // Every key is visited, not just the first present one, and a missing key is skipped.
  for (std::string_view key : kChatIDKeys) {
    auto it = found.kv.find(foldKey(key));
    if (it == found.kv.end()) continue;
    std::vector<int64_t> more = toInt64s(it->second);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  // Merged identifiers are sorted and deduplicated; when none were found the base allow-list is
  // left untouched.
  ids = dedupeInt64(std::move(ids));
  if (!ids.empty()) {
    report.noteMapped(fmt::format("telegram.allowed_chat_ids ← {} id(s)", ids.size()));
    cfg.Telegram.AllowedChatIDs = std::move(ids);
  }

  // A token key counts when present at all, whatever its value.
  const bool token = std::any_of(std::begin(kBotTokenKeys), std::end(kBotTokenKeys),
                                 [&found](std::string_view key) { return hasKey(found, key); });
  if (token || hasEnv(found, "TELEGRAM_BOT_TOKEN") || hasEnv(found, "BOT_TOKEN")) {
    report.secret(
        "a Telegram bot token was found — set ZELKO_TELEGRAM_BOT_TOKEN for zelko (not copied into "
        "config.json). Then set telegram.enabled=true.");
  }
}

Result<Imported> Import(const std::string& dir, Source from, const config::Config& base) {
  Imported out;
  out.config = base;
  out.report.source = from;

  // The path is checked before the walk, so a missing path or a plain file gives its own error.
  auto st = statPath(dir);
  if (!st) return fail(Error::wrap(st.error(), "source {}", dir));
  if (!S_ISDIR(st->st_mode)) return failf("source {} is not a directory", dir);

  // The walk's error is returned from Import through the macro; detection must follow the walk
  // because it reads HERMES_HOME from the scavenged environment.
  ZELKO_ASSIGN_OR_RETURN(Scavenged found, scavenge(dir, wantedOnly()));
  if (from == Source::kAuto) out.report.source = detect(dir, found);
  Report& report = out.report;

  // An empty walk is noted but mapping still runs, leaving the base values and adding skip lines.
  if (found.files == 0) report.skip("no recognizable config files found under " + dir);
  // The order of these calls fixes the order of lines in the report.
  mapProvider(out.config, found, report);
  mapSystemPrompt(out.config, found, report);
  mapTelegram(out.config, found, report);
  // Each allow-list key present gets its own skip line.
  for (std::string_view key : kAllowListKeys) {
    if (!hasKey(found, key)) continue;
    report.skip(fmt::format(
        "{} — zelko uses a non-disableable deny backstop plus exec_mode=deny|ask|allow, not an "
        "allowlist; review docs/CONFIG-SCHEMA.md",
        quote(key)));
  }

  const std::string_view memory = trimSpace(found.memory);
  // When everything was kept, the trimmed length is exact; beyond the kept
  // part the whole text is counted (it has no outer white space to trim: it
  // starts with a header and ends with a trimmed file).
  out.memory_bytes = found.memory.size() == found.memory_bytes ? memory.size() : found.memory_bytes;
  // The trimmed text is copied into the result; found.memory may already have been cut at the kept
  // limit.
  out.memory = memory;
  if (!memory.empty()) {
    report.noteMapped(fmt::format("memory ← {} bytes of MEMORY.md/USER.md (default namespace)",
                                  out.memory_bytes));
  } else {
    report.skip("memory — no MEMORY.md/USER.md found");
  }
  // The count includes recognised files that could not be opened or read, since the walk counts a
  // file before opening it.
  report.noteMapped(fmt::format("(scanned {} config files)", found.files));
  return out;
}

}  // namespace zelko::migrate
