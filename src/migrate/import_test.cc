// The mapping from scavenged settings to a configuration and its report.

#include "migrate/import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace zelko::migrate {
namespace {

using testing::TempDir;
using Lines = std::vector<std::string>;

TEST(ToInt64sTest, TakesIdentifiersFromNumbersStringsAndLists) {
  struct Case {
    const char* json;
    std::vector<int64_t> want;
  };
  const Case kCases[] = {
      {"123", {123}},
      {"12.9", {12}},
      {"-12.9", {-12}},
      {"-1001234567890", {-1001234567890}},
      {R"("123, 456,word, ,7")", {123, 456, 7}},
      {R"("+7,-5, 42 ")", {7, -5, 42}},
      {R"("1e3,0x10,12abc,+-1,--1,")", {}},
      {R"("9223372036854775807,-9223372036854775808")",
       {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}},
      {R"("9223372036854775808,-9223372036854775809")", {}},
      {"9223372036854775807", {std::numeric_limits<int64_t>::max()}},
      {"18446744073709551615", {}},  // fits no signed 64-bit id: skipped, never wrapped
      {"1e19", {}},
      {"-1e19", {}},
      {"-9.2233720368547758e18", {std::numeric_limits<int64_t>::min()}},
      {R"([456, "789", " 10 ", "1,2", "x", 1.5, 1e300, {"a": 1}, [3], true, null])",
       {456, 789, 10, 1}},
      {"true", {}},
      {"null", {}},
      {R"({"id": 5})", {}},
      {R"("")", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Json value = Json::parse(c.json, nullptr, false);
    ASSERT_FALSE(value.is_discarded());
    EXPECT_EQ(toInt64s(value), c.want);
  }
}

TEST(DedupeInt64Test, KeepsEachValueOnceInAscendingOrder) {
  EXPECT_EQ(dedupeInt64({3, 1, 3, -2, 1}), (std::vector<int64_t>{-2, 1, 3}));
  EXPECT_EQ(dedupeInt64({}), std::vector<int64_t>{});
}

TEST(IsPlaceholderTest, StandInsAreRecognisedInAnyCase) {
  for (std::string_view p : {"", "  ", "auto", "None", "NULL", "model", " Default ", "example",
                             "CHANGEME", "your-model"}) {
    EXPECT_TRUE(isPlaceholder(p)) << p;
  }
  for (std::string_view m : {"llama3", "default-model", "gpt-4o", "your_model", "models"}) {
    EXPECT_FALSE(isPlaceholder(m)) << m;
  }
}

TEST(FirstStringTest, TakesTheFirstNonBlankStringInKeyOrder) {
  Scavenged s;
  s.kv["model"] = 42;               // not a string: passed over
  s.kv["modelname"] = "   ";        // blank: passed over
  s.kv["llmmodel"] = "  llama3  ";  // trimmed
  s.kv["chatmodel"] = "later";
  constexpr std::string_view kKeys[] = {"model", "model_name", "llm_model", "chat_model"};
  EXPECT_EQ(firstString(s, kKeys), "llama3");
  constexpr std::string_view kNone[] = {"absent", "model"};
  EXPECT_EQ(firstString(s, kNone), "");
}

struct ProviderCase {
  const char* name;
  std::map<std::string, Json> kv;
  std::map<std::string, std::string> env;
  std::string provider, anthropic_model, openai_model, openai_url;
  Lines mapped, skipped, secrets;
};

TEST(MapProviderTest, InfersTheProviderFromTheSignalsFound) {
  const config::Config base = config::Default();
  const std::string url = base.OpenAI.BaseURL;
  const ProviderCase kCases[] = {
      {"an OpenAI key alone picks openai-compat and keeps its defaults",
       {},
       {{"OPENAI_API_KEY", "sk-x"}},
       "openai-compat", "claude-sonnet-4-6", "qwen3:8b", url,
       {"provider ← openai-compat (inferred)"},
       {},
       {"OPENAI_API_KEY found — set ZELKO_OPENAI_COMPAT_API_KEY for zelko's openai-compat "
        "provider."}},
      {"a claude model without a base URL picks anthropic",
       {{"model", "claude-3-5-sonnet-latest"}},
       {},
       "anthropic", "claude-3-5-sonnet-latest", "qwen3:8b", url,
       {"anthropic.model ← claude-3-5-sonnet-latest", "provider ← anthropic (inferred)"},
       {},
       {}},
      {"a local Ollama URL and a model",
       {{"baseurl", "http://localhost:11434/v1"}, {"model", "llama3"}},
       {},
       "openai-compat", "claude-sonnet-4-6", "llama3", "http://localhost:11434/v1",
       {"openai_compat.base_url ← http://localhost:11434/v1", "openai_compat.model ← llama3",
        "provider ← openai-compat (inferred)"},
       {},
       {}},
      {"credentials in a URL are kept in the configuration but never shown",
       {{"baseurl", "http://ann:s3cret@localhost:11434/v1"}},
       {},
       "openai-compat", "claude-sonnet-4-6", "qwen3:8b", "http://ann:s3cret@localhost:11434/v1",
       {"openai_compat.base_url ← http://****:****@localhost:11434/v1",
        "provider ← openai-compat (inferred)"},
       {},
       {}},
      {"the URL wins over a claude model",
       {{"apibase", "https://openrouter.ai/api/v1"}, {"modelname", "anthropic/claude-x"}},
       {{"OPENROUTER_API_KEY", "k"}, {"ANTHROPIC_API_KEY", "k"}},
       "openai-compat", "claude-sonnet-4-6", "anthropic/claude-x", "https://openrouter.ai/api/v1",
       {"openai_compat.base_url ← https://openrouter.ai/api/v1",
        "openai_compat.model ← anthropic/claude-x", "provider ← openai-compat (inferred)"},
       {},
       {"ANTHROPIC_API_KEY found — zelko reads it from the environment automatically; export it "
        "for the zelko service (not copied into config.json).",
        "OPENROUTER_API_KEY found — zelko uses it only when the base URL is openrouter.ai; export "
        "it for the service."}},
      {"a placeholder model is reported and not used",
       {{"model", "DEFAULT"}, {"provider", "Anthropic"}},
       {},
       "anthropic", "claude-sonnet-4-6", "qwen3:8b", url,
       {"provider ← anthropic (inferred)"},
       {"model — found placeholder \"DEFAULT\", keeping zelko default (set a real model in "
        "config)"},
       {}},
      {"a provider word of ollama",
       {{"llmprovider", "OLLAMA"}},
       {},
       "openai-compat", "claude-sonnet-4-6", "qwen3:8b", url,
       {"provider ← openai-compat (inferred)"},
       {},
       {}},
      {"a model with no provider signal",
       {{"model", "mistral-large"}, {"endpoint", "https://api.example.com"}},
       {{"ANTHROPIC_API_KEY", ""}},
       "anthropic", "claude-sonnet-4-6", "qwen3:8b", url,
       {},
       {"provider/model — no clear signal (keeping zelko default: anthropic)"},
       {}},
  };
  for (const ProviderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Scavenged s;
    s.kv = c.kv;
    s.env = c.env;
    config::Config cfg = base;
    Report report;
    mapProvider(cfg, s, report);
    EXPECT_EQ(cfg.Provider, c.provider);
    EXPECT_EQ(cfg.Anthropic.Model, c.anthropic_model);
    EXPECT_EQ(cfg.OpenAI.Model, c.openai_model);
    EXPECT_EQ(cfg.OpenAI.BaseURL, c.openai_url);
    EXPECT_EQ(report.mapped, c.mapped);
    EXPECT_EQ(report.skipped, c.skipped);
    EXPECT_EQ(report.secrets, c.secrets);
  }
}

TEST(MapTelegramTest, GathersChatAndUserIdsFromEveryKey) {
  Scavenged s;
  s.kv["allowedchatids"] = "123, 456, word";
  s.kv["admins"] = Json::parse("[456, 789]");
  s.kv["alloweduserids"] = "-5";
  s.kv["owner"] = "alice";
  config::Config cfg = config::Default();
  Report report;
  mapTelegram(cfg, s, report);
  EXPECT_EQ(cfg.Telegram.AllowedChatIDs, (std::vector<int64_t>{-5, 123, 456, 789}));
  EXPECT_TRUE(cfg.Telegram.AllowedUserIDs.empty());
  EXPECT_FALSE(cfg.Telegram.Enabled);
  EXPECT_EQ(report.mapped, Lines{"telegram.allowed_chat_ids ← 4 id(s)"});
  EXPECT_TRUE(report.secrets.empty());
}

TEST(MapTelegramTest, ABotTokenIsNamedAsASecretAndNeverCopied) {
  const std::string kToken = "123456:AAFsecret-token-value";
  struct Case {
    const char* name;
    std::map<std::string, Json> kv;
    std::map<std::string, std::string> env;
    bool secret;
  };
  const Case kCases[] = {
      {"under bot_token", {{"bottoken", kToken}}, {}, true},
      {"under telegram_token, any value", {{"telegramtoken", nullptr}}, {}, true},
      {"TELEGRAM_BOT_TOKEN in .env", {}, {{"TELEGRAM_BOT_TOKEN", kToken}}, true},
      {"BOT_TOKEN in .env", {}, {{"BOT_TOKEN", kToken}}, true},
      {"an empty BOT_TOKEN", {}, {{"BOT_TOKEN", ""}}, false},
      {"nothing", {}, {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scavenged s;
    s.kv = c.kv;
    s.env = c.env;
    config::Config cfg = config::Default();
    Report report;
    mapTelegram(cfg, s, report);
    EXPECT_EQ(report.secrets.size(), c.secret ? 1u : 0u);
    if (c.secret) {
      EXPECT_EQ(report.secrets[0],
                "a Telegram bot token was found — set ZELKO_TELEGRAM_BOT_TOKEN for zelko (not "
                "copied into config.json). Then set telegram.enabled=true.");
    }
    EXPECT_EQ(cfg.Telegram.BotToken, "");
    EXPECT_EQ(cfg.Encode().find(kToken), std::string::npos);
  }
}

TEST(ImportTest, MapsARealisticOpenClawStyleTree) {
  TempDir root;
  root.write("openclaw.json", R"({
    "agents": {"defaults": {"model": "claude-opus-4", "workspace": "~/clawd"}},
    "channels": {"telegram": {"botToken": "111:tok", "allowedChatIds": [42, "17"]}},
    "tools": {"toolsAllowlist": ["exec"]}
  })");
  root.write("workspace/AGENTS.md", "\nYou are Claw, a helpful agent.\n");
  root.write("workspace/MEMORY.md", "- the operator's cat is called Pixel\n");
  root.write("workspace/memory/2025-01-02.md", "not a memory file by name\n");
  root.write("workspace/memory/memory-2025-01-03.md", "- daily note\n");
  root.write(".env", "ANTHROPIC_API_KEY=sk-ant-secret\n");
  root.write("node_modules/pkg/package.json", R"({"model": "from a dependency"})");
  root.write("agents/main/.keep", "");
  root.write("canvas/.keep", "");

  auto imported = Import(root.path(), Source::kAuto, config::Default());
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  const Report& r = imported->report;
  EXPECT_EQ(r.source, Source::kOpenClaw);
  EXPECT_EQ(r.mapped, (Lines{"anthropic.model ← claude-opus-4", "provider ← anthropic (inferred)",
                             "agent.system_prompt ← AGENTS.md",
                             "telegram.allowed_chat_ids ← 2 id(s)",
                             "memory ← 127 bytes of MEMORY.md/USER.md (default namespace)",
                             "(scanned 5 config files)"}));
  EXPECT_EQ(r.skipped,
            (Lines{"\"tools_allowlist\" — zelko uses a non-disableable deny backstop plus "
                   "exec_mode=deny|ask|allow, not an allowlist; review docs/CONFIG-SCHEMA.md"}));
  ASSERT_EQ(r.secrets.size(), 2u);
  EXPECT_TRUE(r.secrets[0].starts_with("ANTHROPIC_API_KEY found"));
  EXPECT_TRUE(r.secrets[1].starts_with("a Telegram bot token was found"));

  const config::Config& cfg = imported->config;
  EXPECT_EQ(cfg.Agent.SystemPrompt, "You are Claw, a helpful agent.");
  EXPECT_EQ(cfg.Telegram.AllowedChatIDs, (std::vector<int64_t>{17, 42}));
  EXPECT_EQ(imported->memory,
            "<!-- imported from MEMORY.md -->\n- the operator's cat is called Pixel\n\n"
            "<!-- imported from memory-2025-01-03.md -->\n- daily note");
  EXPECT_EQ(imported->memory_bytes, imported->memory.size());
  // The rest is the defaults.
  config::Config expected = config::Default();
  expected.Provider = "anthropic";
  expected.Anthropic.Model = "claude-opus-4";
  expected.Agent.SystemPrompt = cfg.Agent.SystemPrompt;
  expected.Telegram.AllowedChatIDs = cfg.Telegram.AllowedChatIDs;
  EXPECT_EQ(cfg, expected);
  const std::string encoded = cfg.Encode();
  for (const char* secret : {"sk-ant-secret", "111:tok"}) {
    EXPECT_EQ(encoded.find(secret), std::string::npos) << secret;
    for (const auto* list : {&r.mapped, &r.skipped, &r.secrets}) {
      for (const std::string& line : *list) EXPECT_EQ(line.find(secret), std::string::npos);
    }
  }
}

TEST(ImportTest, AKeyInTheSettingsWinsOverAPromptFile) {
  TempDir root;
  root.write("config.yaml", "system_prompt: Be kind.\nmodel: default\n");
  root.write("SYSTEM.md", "from the file");
  auto imported = Import(root.path(), Source::kHermes, config::Default());
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->report.source, Source::kHermes);
  EXPECT_EQ(imported->config.Agent.SystemPrompt, "Be kind.");
  EXPECT_EQ(imported->report.mapped,
            (Lines{"agent.system_prompt ← config key", "(scanned 2 config files)"}));
}

TEST(ImportTest, AnEmptyDirectoryReportsThatNothingWasFound) {
  TempDir root;
  auto imported = Import(root.path(), Source::kAuto, config::Default());
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->report.source, Source::kOpenClaw);
  EXPECT_EQ(imported->report.skipped,
            (Lines{"no recognizable config files found under " + root.path(),
                   "provider/model — no clear signal (keeping zelko default: anthropic)",
                   "system prompt / persona — none found (keeping zelko default)",
                   "memory — no MEMORY.md/USER.md found"}));
  EXPECT_EQ(imported->report.mapped, Lines{"(scanned 0 config files)"});
  EXPECT_EQ(imported->config, config::Default());
}

TEST(ImportTest, EveryAllowListKeyFoundIsNamedOnce) {
  TempDir root;
  root.write("a.json", R"({"allowedCommands": [], "command-allowlist": null, "ALLOWED_TOOLS": 1})");
  auto imported = Import(root.path(), Source::kAuto, config::Default());
  ASSERT_TRUE(imported.has_value());
  Lines named;
  for (const std::string& line : imported->report.skipped) {
    if (line.starts_with("\"")) named.push_back(line.substr(0, line.find(" — ")));
  }
  EXPECT_EQ(named,
            (Lines{"\"allowed_commands\"", "\"command_allowlist\"", "\"allowed_tools\""}));
}

TEST(ImportTest, ASourceThatIsMissingOrNotADirectoryFails) {
  TempDir dir;
  dir.write("file", "");
  auto missing = Import(dir.file("missing"), Source::kAuto, config::Default());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "source " + dir.file("missing") + ": stat " +
                                           dir.file("missing") + ": no such file or directory");
  auto file = Import(dir.file("file"), Source::kAuto, config::Default());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "source " + dir.file("file") + " is not a directory");
}

TEST(ImportTest, EverySpellingOfASettingIsLookedUp) {
  // Each key is written the way a file might spell it and must still reach
  // the mapping through the walk's filter of kept keys.
  struct Case {
    std::vector<const char*> keys;
    const char* value;
    std::function<bool(const Imported&)> mapped;
  };
  const Case kCases[] = {
      {{"system_prompt", "systemPrompt", "persona", "instructions", "prompt", "agent_prompt",
        "character", "system_message", "systemMessage"},
       "\"P\"",
       [](const Imported& i) { return i.config.Agent.SystemPrompt == "P"; }},
      {{"model", "model_name", "llm_model", "chat_model", "anthropic_model", "openai_model",
        "default_model"},
       "\"claude-x\"",
       [](const Imported& i) { return i.config.Anthropic.Model == "claude-x"; }},
      {{"base_url", "baseUrl", "api_base", "apiBase", "openai_base_url", "ollama_host",
        "ollama_base_url", "endpoint"},
       "\"http://ollama:11434/v1\"",
       [](const Imported& i) { return i.config.OpenAI.BaseURL == "http://ollama:11434/v1"; }},
      {{"provider", "llm_provider", "backend", "llm"},
       "\"OpenAI\"",
       [](const Imported& i) { return i.config.Provider == "openai-compat"; }},
      {{"allowed_chat_ids", "allowedChatIds", "allowlist", "allowed_users", "allowed_ids", "admins",
        "admin_ids", "owner_id", "owner", "whitelist", "allowed_user_ids"},
       "\"5\"",
       [](const Imported& i) { return i.config.Telegram.AllowedChatIDs == std::vector<int64_t>{5}; }},
      {{"telegram_bot_token", "bot_token", "telegram_token"},
       "\"t\"",
       [](const Imported& i) { return i.report.secrets.size() == 1; }},
      {{"allowed_commands", "command_allowlist", "tools_allowlist", "allowed_tools"},
       "[]",
       [](const Imported& i) {
         return std::any_of(i.report.skipped.begin(), i.report.skipped.end(),
                            [](const std::string& line) { return line.starts_with("\""); });
       }},
  };
  for (const Case& c : kCases) {
    for (const char* key : c.keys) {
      SCOPED_TRACE(key);
      TempDir root;
      root.write("settings.json", fmt::format("{{\"nested\": {{\"{}\": {}}}}}", key, c.value));
      auto imported = Import(root.path(), Source::kAuto, config::Default());
      ASSERT_TRUE(imported.has_value());
      EXPECT_TRUE(c.mapped(*imported));
    }
  }
}

TEST(ImportTest, EveryVariableLookedAtSurvivesTheWalksFilter) {
  struct Case {
    const char* env;
    size_t secrets;
    Source source;
  };
  const Case kCases[] = {
      {"ANTHROPIC_API_KEY=k", 1, Source::kOpenClaw},
      {"OPENROUTER_API_KEY=k", 1, Source::kOpenClaw},
      {"OPENAI_API_KEY=k", 1, Source::kOpenClaw},
      {"TELEGRAM_BOT_TOKEN=k", 1, Source::kOpenClaw},
      {"BOT_TOKEN=k", 1, Source::kOpenClaw},
      {"HERMES_HOME=/h", 0, Source::kHermes},
      {"SOME_OTHER_KEY=k", 0, Source::kOpenClaw},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env);
    TempDir root;
    root.write(".env", c.env);
    auto imported = Import(root.path(), Source::kAuto, config::Default());
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(imported->report.secrets.size(), c.secrets);
    EXPECT_EQ(imported->report.source, c.source);
  }
}

}  // namespace
}  // namespace zelko::migrate
