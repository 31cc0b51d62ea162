#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/unicode.h"
#include "testing/file_mode.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zelko::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelko::testing::fileMode;

// Every variable loading reads; each test starts with HOME in a temp dir and
// the rest unset, and the old values come back afterwards.
constexpr const char* kEnvVars[] = {
    "HOME",
    "ZELKO_CONFIG",
    "ZELKO_ANTHROPIC_API_KEY",
    "ANTHROPIC_API_KEY",
    "ZELKO_OPENAI_COMPAT_API_KEY",
    "OPENROUTER_API_KEY",
    "ZELKO_TELEGRAM_BOT_TOKEN",
    "ZELKO_PROVIDER",
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view name : kEnvVars) {
      env_.emplace_back(std::string(name),
                        name == "HOME" ? std::optional(tmp_.path()) : std::nullopt);
    }
  }

  static void setEnv(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
  }
  std::string configPath() const { return tmp_.file(".zelko/config.json"); }
  // A fresh file each time (a previous one may be read-only).
  void writeConfig(const std::string& content, int mode = 0600) const {
    ::unlink(configPath().c_str());
    tmp_.write(".zelko/config.json", content, mode);
  }

  zelko::testing::TempDir tmp_;

 private:
  std::deque<zelko::testing::ScopedEnv> env_;  // every variable of kEnvVars, restored at the end
};

std::string errorText(const Loaded& loaded) {
  return loaded.status ? std::string() : loaded.status.error().message();
}

TEST_F(ConfigTest, MissingFileGivesTheDefaultsAndCreatesNothing) {
  Loaded loaded = Load();
  ASSERT_TRUE(loaded.status) << errorText(loaded);
  EXPECT_EQ(loaded.config, Default());
  EXPECT_TRUE(loaded.config.Deprecations.empty());
  EXPECT_NE(::access(tmp_.file(".zelko").c_str(), F_OK), 0) << "loading created the directory";
}

TEST_F(ConfigTest, DefaultsFollowTheTables) {
  const Config cfg = Default();
  EXPECT_EQ(cfg.SchemaVersion, 1);
  EXPECT_EQ(cfg.Provider, "anthropic");
  EXPECT_EQ(cfg.Anthropic.Model, "claude-sonnet-4-6");
  EXPECT_EQ(cfg.Anthropic.BaseURL, "https://api.anthropic.com");
  EXPECT_EQ(cfg.OpenAI.BaseURL, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(cfg.OpenAI.Model, "qwen3:8b");
  EXPECT_EQ(cfg.Agent.WorkspaceDir, tmp_.path() + "/.zelko-workspace");
  EXPECT_EQ(cfg.DataDir, tmp_.path() + "/.zelko");
  EXPECT_EQ(cfg.Policy.DenySubstrings, DefaultDenySubstrings());
  EXPECT_TRUE(cfg.Validate()) << "the starter configuration must validate";
}

TEST_F(ConfigTest, BuiltInDenyListHasItsTwentySevenLowerCaseEntries) {
  const auto& list = DefaultDenySubstrings();
  ASSERT_EQ(list.size(), 27u);
  EXPECT_EQ(list.front(), "rm -rf /");
  EXPECT_EQ(list[19], ":(){");
  EXPECT_EQ(list.back(), "authorized_keys");
  for (const std::string& entry : list) EXPECT_EQ(entry, toLowerUnicode(entry));
}

TEST_F(ConfigTest, PathFollowsZelkoConfigAndHome) {
  EXPECT_EQ(Path(), tmp_.path() + "/.zelko/config.json");
  setEnv("ZELKO_CONFIG", "");
  EXPECT_EQ(Path(), tmp_.path() + "/.zelko/config.json") << "empty counts as unset";
  setEnv("ZELKO_CONFIG", "some/./rel//config.json");
  EXPECT_EQ(Path(), "some/./rel//config.json") << "used verbatim";
  // The data directory never follows the config file elsewhere.
  EXPECT_EQ(Default().DataDir, tmp_.path() + "/.zelko");

  ::unsetenv("ZELKO_CONFIG");
  setEnv("HOME", tmp_.path() + "//");
  EXPECT_EQ(Path(), tmp_.path() + "/.zelko/config.json");
  ::unsetenv("HOME");
  EXPECT_EQ(Path(), ".zelko/config.json");
  EXPECT_EQ(Default().DataDir, ".zelko");
  EXPECT_EQ(Default().Agent.WorkspaceDir, ".zelko-workspace");
}

TEST_F(ConfigTest, RefusesFilesReadableByGroupOrOthers) {
  struct Case {
    int mode;
    const char* shown;  // nullptr: accepted
  };
  const Case kCases[] = {
      {0600, nullptr}, {0400, nullptr}, {0700, nullptr}, {0640, "0640"},
      {0601, "0601"},  {0604, "0604"},  {0620, "0620"},  {0777, "0777"},
  };
  // An environment override shows whether loading got past the file.
  setEnv("ZELKO_PROVIDER", "openai-compat");
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{:04o}", c.mode));
    writeConfig(R"({"agent":{"max_tool_turns":3}})", c.mode);
    Loaded loaded = Load();
    if (c.shown == nullptr) {
      ASSERT_TRUE(loaded.status) << errorText(loaded);
      EXPECT_EQ(loaded.config.Agent.MaxToolTurns, 3);
      EXPECT_EQ(loaded.config.Provider, "openai-compat");
      continue;
    }
    EXPECT_EQ(errorText(loaded),
              fmt::format("config {} has mode {}: it holds credentials and must not be "
                          "group/world readable — run `chmod 600 {}`",
                          configPath(), c.shown, configPath()));
    EXPECT_EQ(loaded.config, Default()) << "the defaults, without environment overrides";
  }
}

TEST_F(ConfigTest, ModeIsCheckedThroughASymbolicLink) {
  tmp_.write("real.json", "{}", 0644);
  ASSERT_EQ(::mkdir(tmp_.file(".zelko").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp_.file("real.json").c_str(), configPath().c_str()), 0);
  EXPECT_THAT(errorText(Load()), HasSubstr("has mode 0644"));
}

TEST_F(ConfigTest, ParseErrorsNameThePathAndLeaveTheDefaults) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string kCases[] = {
      "not json",
      "{",
      "",
      "{} {}",
      "[1, 2]",
      "\"text\"",
      "42",
      "true",
      R"({"a": 1,})",
      deep,
      // What follows a NUL byte is not ignored.
      std::string("{}\0{\"provider\": \"x\"}", 20),
      std::string("{}\0", 3),
  };
  setEnv("ZELKO_PROVIDER", "openai-compat");
  for (const std::string& content : kCases) {
    SCOPED_TRACE(content.substr(0, 20));
    writeConfig(content);
    Loaded loaded = Load();
    EXPECT_THAT(errorText(loaded), StartsWith("parse " + configPath() + ": "));
    EXPECT_GT(errorText(loaded).size(), ("parse " + configPath() + ": ").size());
    EXPECT_EQ(loaded.config, Default());
  }
}

TEST_F(ConfigTest, NullOrEmptyObjectReadsAsTheDefaults) {
  for (const char* content : {"null", "{}", " \n{ }\n"}) {
    SCOPED_TRACE(content);
    writeConfig(content);
    Loaded loaded = Load();
    ASSERT_TRUE(loaded.status) << errorText(loaded);
    EXPECT_EQ(loaded.config, Default());
  }
}

TEST_F(ConfigTest, OneNestedKeyKeepsEveryOtherDefault) {
  writeConfig(R"({"agent": {"max_tool_turns": 3}})");
  Loaded loaded = Load();
  ASSERT_TRUE(loaded.status) << errorText(loaded);
  Config expected = Default();
  expected.Agent.MaxToolTurns = 3;
  EXPECT_EQ(loaded.config, expected);
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToLetterCase) {
  writeConfig(R"({"Provider": "openai-compat", "AGENT": {"Max_Tool_Turns": 4},
                  "Telegram": {"ALLOWED_CHAT_IDS": [5, -7]}, "unknown": {"x": 1}})");
  Loaded loaded = Load();
  ASSERT_TRUE(loaded.status) << errorText(loaded);
  Config expected = Default();
  expected.Provider = "openai-compat";
  expected.Agent.MaxToolTurns = 4;
  expected.Telegram.AllowedChatIDs = {5, -7};
  EXPECT_EQ(loaded.config, expected);
}

TEST_F(ConfigTest, NullLeavesScalarsAtTheirDefaultsAndEmptiesLists) {
  writeConfig(R"({"provider": null, "agent": null, "limits": {"daily_usd": null},
                  "policy": {"deny_substrings": null}})");
  Loaded loaded = Load();
  ASSERT_TRUE(loaded.status) << errorText(loaded);
  Config expected = Default();
  expected.Policy.DenySubstrings.clear();
  EXPECT_EQ(loaded.config, expected);
}

TEST_F(ConfigTest, TextThatIsNotValidUnicodeReadsAsReplacementCharacters) {
  struct Case {
    std::string name, prompt, want;
  };
  const Case kCases[] = {
      {"bytes that are not UTF-8", "caf\xe9 \xff!", "caf\uFFFD \uFFFD!"},
      {"a lone surrogate escape", R"(a\ud800b\udc00)", "a\uFFFDb\uFFFD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeConfig("{\"agent\": {\"system_prompt\": \"" + c.prompt + "\"}}");
    Loaded loaded = Load();
    ASSERT_TRUE(loaded.status) << errorText(loaded);
    EXPECT_EQ(loaded.config.Agent.SystemPrompt, c.want);
  }
}

TEST_F(ConfigTest, ConfiguredDenyListReplacesTheDefaultCopyOnly) {
  writeConfig(R"({"policy": {"deny_substrings": ["curl"]}})");
  Loaded loaded = Load();
  ASSERT_TRUE(loaded.status) << errorText(loaded);
  EXPECT_EQ(loaded.config.Policy.DenySubstrings, std::vector<std::string>{"curl"});
  EXPECT_EQ(DefaultDenySubstrings().size(), 27u);
  EXPECT_EQ(Default().Policy.DenySubstrings.size(), 27u);
}

TEST_F(ConfigTest, WrongTypesGiveTheFirstErrorAndEverythingElseThatDecoded) {
  writeConfig(R"({"agent": {"max_tool_turns": "many", "max_output_tokens": 512},
                  "provider": "openai-compat", "telegram": "yes",
                  "limits": {"daily_usd": 7, "show_meter": 1}, "data_dir": "/srv/z"})");
  setEnv("ZELKO_TELEGRAM_BOT_TOKEN", "from-env");
  Loaded loaded = Load();
  const std::string err = errorText(loaded);
  EXPECT_THAT(err, StartsWith("parse " + configPath() + ": json: cannot unmarshal string"));
  EXPECT_THAT(err, HasSubstr("agent.max_tool_turns"));
  Config expected = Default();
  expected.Agent.MaxOutputTokens = 512;
  expected.Provider = "openai-compat";
  expected.Limits.DailyUSD = 7;
  expected.DataDir = "/srv/z";
  EXPECT_EQ(loaded.config, expected) << "no environment overrides after a decode error";
}

TEST_F(ConfigTest, NumbersPassThroughAsDoubles) {
  struct Case {
    const char* value;
    std::optional<int64_t> decoded;  // nullopt: an error
  };
  const Case kCases[] = {
      {"8000.0", 8000},
      {"9007199254740993", 9007199254740992},  // 2^53 + 1 rounds to 2^53
      {"9007199254740992", 9007199254740992},
      {"8000.5", std::nullopt},
      {"1e21", std::nullopt},
      {"-1e21", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"9223372036854775807", std::nullopt},  // rounds up to 2^63
      {"9223372036854775808", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    writeConfig(fmt::format(R"({{"agent": {{"context_budget_tokens": {}}}}})", c.value));
    Loaded loaded = Load();
    if (c.decoded) {
      ASSERT_TRUE(loaded.status) << errorText(loaded);
      EXPECT_EQ(loaded.config.Agent.ContextBudgetTokens, *c.decoded);
    } else {
      EXPECT_THAT(errorText(loaded), StartsWith("parse " + configPath() + ": "));
      EXPECT_EQ(loaded.config.Agent.ContextBudgetTokens, 8000);
    }
  }
  writeConfig(R"({"limits": {"daily_usd": 1e308, "session_usd": 0.1}})");
  Loaded loaded = Load();
  ASSERT_TRUE(loaded.status) << errorText(loaded);
  EXPECT_EQ(loaded.config.Limits.DailyUSD, 1e308);
  EXPECT_EQ(loaded.config.Limits.SessionUSD, 0.1);
}

TEST_F(ConfigTest, SchemaVersionReadsAsOneUpToTheCurrentVersion) {
  const char* kValues[] = {nullptr, "0", "1", "1.7", "-5", "\"2\"", "null", "true", "[2]"};
  for (const char* value : kValues) {
    SCOPED_TRACE(value ? value : "(absent)");
    writeConfig(value ? fmt::format(R"({{"schema_version": {}}})", value) : "{}");
    Loaded loaded = Load();
    ASSERT_TRUE(loaded.status) << errorText(loaded);
    EXPECT_EQ(loaded.config.SchemaVersion, 1);
    EXPECT_TRUE(loaded.config.Deprecations.empty());
  }
}

TEST_F(ConfigTest, NewerSchemaGivesOneNoticeIgnoresNewKeysAndRewritesNothing) {
  const std::string content =
      R"({"schema_version": 2, "provider": "openai-compat", "agent": {"turbo": true}})";
  writeConfig(content);
  struct stat before {};
  ASSERT_EQ(::stat(configPath().c_str(), &before), 0);

  Loaded loaded = Load();
  ASSERT_TRUE(loaded.status) << errorText(loaded);
  EXPECT_EQ(loaded.config.SchemaVersion, 1);
  EXPECT_EQ(loaded.config.Provider, "openai-compat");
  EXPECT_EQ(loaded.config.Deprecations,
            std::vector<std::string>{
                "config declares schema v2 but this zelko understands up to v1; settings newer "
                "than v1 are ignored — upgrade zelko, or see docs/CONFIG-SCHEMA.md for the "
                "supported downgrade path"});

  struct stat after {};
  ASSERT_EQ(::stat(configPath().c_str(), &after), 0);
  EXPECT_EQ(tmp_.read(".zelko/config.json"), content);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ConfigTest, HugeSchemaVersionsDoNotOverflow) {
  for (const char* value : {"2.9", "1e300", "-1e300", "9223372036854775807"}) {
    SCOPED_TRACE(value);
    writeConfig(fmt::format(R"({{"schema_version": {}}})", value));
    Loaded loaded = Load();
    ASSERT_TRUE(loaded.status) << errorText(loaded);
    EXPECT_EQ(loaded.config.SchemaVersion, 1);
    EXPECT_EQ(loaded.config.Deprecations.size(), value[0] == '-' ? 0u : 1u);
  }
  writeConfig(R"({"schema_version": 2.9})");
  EXPECT_THAT(Load().config.Deprecations.at(0), StartsWith("config declares schema v2 "));
}

TEST_F(ConfigTest, EnvironmentOverridesApplyInOrderAndEmptyMeansUnset) {
  using Env = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    const char* name;
    const char* file;
    Env env;
    std::string (*field)(const Config&);
    const char* want;
  };
  auto anthropicKey = [](const Config& c) { return c.Anthropic.APIKey; };
  auto openaiKey = [](const Config& c) { return c.OpenAI.APIKey; };
  auto token = [](const Config& c) { return c.Telegram.BotToken; };
  auto provider = [](const Config& c) { return c.Provider; };
  const char* kAnthropicFile = R"({"anthropic": {"api_key": "file"}})";
  const Case kCases[] = {
      {"zelko anthropic key wins over the file", kAnthropicFile,
       Env{{"ZELKO_ANTHROPIC_API_KEY", "zelko"}}, anthropicKey, "zelko"},
      {"plain anthropic key ignored when the file has one", kAnthropicFile,
       Env{{"ANTHROPIC_API_KEY", "plain"}}, anthropicKey, "file"},
      {"plain anthropic key fills an empty key", "{}", Env{{"ANTHROPIC_API_KEY", "plain"}},
       anthropicKey, "plain"},
      {"zelko anthropic key wins over the plain one", "{}",
       Env{{"ZELKO_ANTHROPIC_API_KEY", "zelko"}, {"ANTHROPIC_API_KEY", "plain"}}, anthropicKey,
       "zelko"},
      {"empty zelko anthropic key is unset", "{}",
       Env{{"ZELKO_ANTHROPIC_API_KEY", ""}, {"ANTHROPIC_API_KEY", "plain"}}, anthropicKey, "plain"},
      {"empty plain anthropic key is unset", "{}", Env{{"ANTHROPIC_API_KEY", ""}}, anthropicKey,
       ""},
      {"zelko openai key wins over the file", R"({"openai_compat": {"api_key": "file"}})",
       Env{{"ZELKO_OPENAI_COMPAT_API_KEY", "zelko"}}, openaiKey, "zelko"},
      {"telegram token wins over the file", R"({"telegram": {"bot_token": "file"}})",
       Env{{"ZELKO_TELEGRAM_BOT_TOKEN", "env"}}, token, "env"},
      {"provider wins over the file", R"({"provider": "bogus"})",
       Env{{"ZELKO_PROVIDER", "openai-compat"}}, provider, "openai-compat"},
      {"empty provider is unset", R"({"provider": "openai-compat"})", Env{{"ZELKO_PROVIDER", ""}},
       provider, "openai-compat"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kEnvVars) {
      if (std::string_view(name) != "HOME") ::unsetenv(name);
    }
    for (const auto& [name, value] : c.env) setEnv(name, value);
    writeConfig(c.file);
    Loaded loaded = Load();
    ASSERT_TRUE(loaded.status) << errorText(loaded);
    EXPECT_EQ(c.field(loaded.config), c.want);
  }
}

TEST_F(ConfigTest, OpenRouterKeyOnlyGoesToOpenRouter) {
  struct Case {
    const char* base_url;
    bool applied;
  };
  const Case kCases[] = {
      {"https://openrouter.ai/api/v1", true},
      {"https://OpenRouter.AI/api/v1", true},
      {"https://openrouter.ai:443/api/v1", true},
      {"https://eu.OPENROUTER.ai:8443/v1", true},
      {"http://127.0.0.1:11434/v1", false},
      {"https://notopenrouter.ai/api/v1", false},
      {"https://openrouter.ai.example.com/api/v1", false},
      {"https://openrouter.ai@example.com/api/v1", false},
      {"https://example.com/openrouter.ai", false},
      {"openrouter.ai", false},
      {"", false},
  };
  setEnv("OPENROUTER_API_KEY", "sk-or");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base_url);
    writeConfig(fmt::format(R"({{"openai_compat": {{"base_url": "{}"}}}})", c.base_url));
    Loaded loaded = Load();
    ASSERT_TRUE(loaded.status) << errorText(loaded);
    EXPECT_EQ(loaded.config.OpenAI.APIKey, c.applied ? "sk-or" : "");
  }

  // A key from the file or from the zelko variable is never replaced.
  writeConfig(R"({"openai_compat": {"base_url": "https://openrouter.ai/api/v1",
                                    "api_key": "file"}})");
  EXPECT_EQ(Load().config.OpenAI.APIKey, "file");
  writeConfig(R"({"openai_compat": {"base_url": "https://openrouter.ai/api/v1"}})");
  setEnv("ZELKO_OPENAI_COMPAT_API_KEY", "zelko");
  EXPECT_EQ(Load().config.OpenAI.APIKey, "zelko");
}

TEST_F(ConfigTest, ValidationRunsAfterTheEnvironmentAndKeepsTheWholeRecord) {
  writeConfig(R"({"schema_version": 2, "provider": "openai-compat",
                  "agent": {"max_tool_turns": 3}})");
  setEnv("ZELKO_PROVIDER", "bogus");
  setEnv("ZELKO_TELEGRAM_BOT_TOKEN", "tok");
  Loaded loaded = Load();
  EXPECT_EQ(errorText(loaded), "provider must be anthropic or openai-compat, got \"bogus\"");
  EXPECT_EQ(loaded.config.Provider, "bogus");
  EXPECT_EQ(loaded.config.Agent.MaxToolTurns, 3);
  EXPECT_EQ(loaded.config.Telegram.BotToken, "tok");
  EXPECT_EQ(loaded.config.Deprecations.size(), 1u);
}

TEST_F(ConfigTest, ADirectoryAtThePathIsAnError) {
  ASSERT_EQ(::mkdir(tmp_.file(".zelko").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(configPath().c_str(), 0700), 0);
  setEnv("ZELKO_PROVIDER", "openai-compat");
  Loaded loaded = Load();
  EXPECT_FALSE(loaded.status);
  EXPECT_THAT(errorText(loaded), HasSubstr(configPath()));
  EXPECT_EQ(loaded.config, Default());

  ASSERT_EQ(::chmod(configPath().c_str(), 0755), 0);
  EXPECT_THAT(errorText(Load()), HasSubstr("has mode 0755"));
}

TEST_F(ConfigTest, AnUnreadableFileIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  writeConfig("{}", 0000);
  Loaded loaded = Load();
  EXPECT_THAT(errorText(loaded), HasSubstr("permission denied"));
  EXPECT_EQ(loaded.config, Default());
}

TEST_F(ConfigTest, ConfigPathInAMissingDirectoryLoadsDefaults) {
  setEnv("ZELKO_CONFIG", tmp_.file("nowhere/config.json"));
  Loaded loaded = Load();
  ASSERT_TRUE(loaded.status) << errorText(loaded);
  EXPECT_EQ(loaded.config, Default());
  EXPECT_NE(::access(tmp_.file("nowhere").c_str(), F_OK), 0);
}

Config everyFieldChanged(const std::string& root) {
  Config cfg = Default();
  cfg.Provider = "openai-compat";
  cfg.Anthropic = {.APIKey = "sk-ant", .Model = "m1", .BaseURL = "https://a.example"};
  cfg.OpenAI = {.BaseURL = "https://o.example/v1", .APIKey = "sk-o", .Model = "m2"};
  cfg.Agent.SystemPrompt = "be <brief> & \"kind\"\n\u2028ok";
  cfg.Agent.ContextBudgetTokens = 16000;
  cfg.Agent.MaxOutputTokens = 2048;
  cfg.Agent.MaxToolTurns = 12;
  cfg.Agent.MemoryMaxBytes = 100;
  cfg.Agent.MemoryNamespace = "ns";
  cfg.Agent.WorkspaceDir = root + "/ws";
  cfg.Telegram = {.Enabled = true,
                  .BotToken = "123:abc",
                  .AllowedChatIDs = {-1001234567890, 42},
                  .AllowedUserIDs = {9007199254740992}};
  cfg.Policy = {.ExecMode = "deny", .ExecTimeoutSeconds = 5, .DenySubstrings = {"curl", "wget"}};
  cfg.Limits = {.DailyUSD = 1.25,
                .DailyTokens = 100000,
                .SessionUSD = 0.1,
                .SessionTokens = 5000,
                .ShowMeter = false,
                .InputUSDPerMTok = 3,
                .OutputUSDPerMTok = 15.5};
  cfg.DataDir = root + "/data";
  return cfg;
}

TEST_F(ConfigTest, SaveThenLoadGivesAnEqualRecord) {
  const std::string path = tmp_.file("new/sub/config.json");
  setEnv("ZELKO_CONFIG", path);
  const Config cfg = everyFieldChanged(tmp_.path());
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(tmp_.file("new")), 0700u);
  EXPECT_EQ(fileMode(tmp_.file("new/sub")), 0700u);
  EXPECT_EQ(tmp_.read("new/sub/config.json"), cfg.Encode());

  Loaded loaded = Load();
  ASSERT_TRUE(loaded.status) << errorText(loaded);
  EXPECT_EQ(loaded.config, cfg);

  // The defaults survive the trip too, null id lists included.
  ASSERT_TRUE(Default().Save());
  loaded = Load();
  ASSERT_TRUE(loaded.status) << errorText(loaded);
  EXPECT_EQ(loaded.config, Default());
}

TEST_F(ConfigTest, SaveOverwritesAnExistingFileKeepingItsMode) {
  for (int mode : {0700, 0640}) {
    SCOPED_TRACE(mode);
    writeConfig(std::string(5000, ' ') + "{}", mode);
    ASSERT_TRUE(Default().Save());
    EXPECT_EQ(fileMode(configPath()), static_cast<unsigned>(mode));
    EXPECT_EQ(tmp_.read(".zelko/config.json"), Default().Encode()) << "old bytes left behind";
  }
}

TEST_F(ConfigTest, SaveRefusesAmountsJsonCannotHold) {
  Config cfg = Default();
  cfg.Limits.SessionUSD = std::numeric_limits<double>::infinity();
  auto saved = cfg.Save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "json: unsupported value: +Inf");
  EXPECT_NE(::access(configPath().c_str(), F_OK), 0);
}

// Replace writes through a link at the configuration path: the link stays,
// and the file at the end of its chain gets the record (keeping its mode).
TEST_F(ConfigTest, ReplaceWritesTheFileAtTheEndOfALinkChainKeepingItsMode) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target, in order
    std::string existing;  // a file already there ("" when none), mode 0640
    std::string written;   // where the record must land
    unsigned mode;
  };
  const Case kCases[] = {
      {"a plain file", {}, ".zelko/config.json", ".zelko/config.json", 0640},
      {"a relative chain of two links",
       {{".zelko/config.json", "one.json"}, {".zelko/one.json", "../real.json"}},
       "real.json",
       "real.json",
       0640},
      {"a dangling link", {{".zelko/config.json", "new.json"}}, "", ".zelko/new.json", 0600},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    zelko::testing::TempDir dir;
    setEnv("ZELKO_CONFIG", dir.file(".zelko/config.json"));
    ASSERT_TRUE(mkdirAll(dir.file(".zelko")));
    if (!c.existing.empty()) dir.write(c.existing, "{}", 0640);
    for (const auto& [link, target] : c.links) {
      ASSERT_EQ(::symlink(target.c_str(), dir.file(link).c_str()), 0);
    }
    const Config cfg = everyFieldChanged(dir.path());
    ASSERT_TRUE(cfg.Replace());
    EXPECT_EQ(dir.read(c.written), cfg.Encode());
    EXPECT_EQ(fileMode(dir.file(c.written)), c.mode);
    for (const auto& link : c.links) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir.file(link.first).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link.first << " is no longer a link";
    }
  }
}

TEST_F(ConfigTest, ReplaceRefusesALinkChainThatLoops) {
  setEnv("ZELKO_CONFIG", tmp_.file("a.json"));
  ASSERT_EQ(::symlink("b.json", tmp_.file("a.json").c_str()), 0);
  ASSERT_EQ(::symlink("a.json", tmp_.file("b.json").c_str()), 0);
  auto replaced = Default().Replace();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(),
            "resolve " + tmp_.file("a.json") + ": too many levels of symbolic links");
}

TEST_F(ConfigTest, EncodeWritesTheTableOrderIndentedWithoutAFinalNewline) {
  setEnv("HOME", "/home/op");
  const std::string want = R"({
  "schema_version": 1,
  "provider": "anthropic",
  "anthropic": {
    "api_key": "",
    "model": "claude-sonnet-4-6",
    "base_url": "https://api.anthropic.com"
  },
  "openai_compat": {
    "base_url": "http://127.0.0.1:11434/v1",
    "api_key": "",
    "model": "qwen3:8b"
  },
  "agent": {
    "system_prompt": "You are zelko, a concise personal agent. Prefer short answers. Use tools only when needed.",
    "context_budget_tokens": 8000,
    "max_output_tokens": 1024,
    "max_tool_turns": 8,
    "memory_max_bytes": 4096,
    "memory_namespace": "",
    "workspace_dir": "/home/op/.zelko-workspace"
  },
  "telegram": {
    "enabled": false,
    "bot_token": "",
    "allowed_chat_ids": null,
    "allowed_user_ids": null
  },
  "policy": {
    "exec_mode": "ask",
    "exec_timeout_seconds": 60,
    "deny_substrings": [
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
      "\u003e /dev/sd",
      ":(){",
      "chmod -r 777 /",
      "shutdown",
      "reboot",
      "init 0",
      "init 6",
      "/.ssh/id_",
      "authorized_keys"
    ]
  },
  "limits": {
    "daily_usd": 5,
    "daily_tokens": 0,
    "session_usd": 0,
    "session_tokens": 0,
    "show_meter": true,
    "input_usd_per_mtok": 0,
    "output_usd_per_mtok": 0
  },
  "data_dir": "/home/op/.zelko"
})";
  EXPECT_EQ(Default().Encode(), want);
}

TEST_F(ConfigTest, RefusesAFileOverOneMebibyteUnread) {
  setEnv("ZELKO_PROVIDER", "openai-compat");
  // Valid JSON at the limit loads; one byte more is refused.
  writeConfig("{}" + std::string(kMaxConfigBytes - 2, ' '));
  EXPECT_TRUE(Load().status) << errorText(Load());
  writeConfig("{}" + std::string(kMaxConfigBytes - 1, ' '));
  Loaded loaded = Load();
  EXPECT_EQ(errorText(loaded),
            "read " + configPath() + ": larger than 1 MiB, too large for a configuration file");
  EXPECT_EQ(loaded.config, Default());
}

TEST_F(ConfigTest, AnExactlySpelledKeyWinsOverALookAlike) {
  // "\u212a" (the Kelvin sign) lower-cases to "k" and sorts after "k".
  writeConfig(R"({"limits": {"daily_tokens": 5, "daily_to\u212aens": 7},
                  "telegram": {"bot_to\u212aen": "other", "bot_token": "mine"}})");
  Loaded loaded = Load();
  ASSERT_TRUE(loaded.status) << errorText(loaded);
  EXPECT_EQ(loaded.config.Limits.DailyTokens, 5);
  EXPECT_EQ(loaded.config.Telegram.BotToken, "mine");
}

TEST(HostIsTest, MatchesTheDomainAndItsSubdomainsOnly) {
  struct Case {
    const char* url;
    const char* domain;
    bool want;
  };
  const Case kCases[] = {
      {"https://openrouter.ai/api/v1", "openrouter.ai", true},
      {"https://API.OpenRouter.AI:8443/x", "openrouter.ai", true},
      {"http://a.b.openrouter.ai", "openrouter.ai", true},
      {"https://xopenrouter.ai", "openrouter.ai", false},
      {"https://openrouter.ai.evil.example", "openrouter.ai", false},
      {"https://openrouter.ai@evil.example", "openrouter.ai", false},
      {"https://openrouter.ai", "OpenRouter.ai", false},  // the domain is taken verbatim
      {"http://[::1]:11434/v1", "::1", true},
      {"not a url", "openrouter.ai", false},
      {"", "openrouter.ai", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(hostIs(c.url, c.domain), c.want);
  }
}

TEST(RemoteEndpointNeedsKeyTest, KnowsTheHostedServices) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case kCases[] = {
      {"https://api.openai.com/v1", true},
      {"https://openrouter.ai/api/v1", true},
      {"https://api.groq.com/openai/v1", true},
      {"https://api.mistral.ai/v1", true},
      {"https://api.together.xyz/v1", true},
      {"https://api.together.ai/v1", true},
      {"https://api.deepinfra.com/v1/openai", true},
      {"https://api.fireworks.ai/inference/v1", true},
      {"https://generativelanguage.googleapis.com/v1beta/openai", true},
      {"https://api.perplexity.ai", true},
      {"https://api.cohere.ai/compatibility/v1", true},
      {"https://API.X.AI:443/v1", true},
      {"http://127.0.0.1:11434/v1", false},
      {"http://localhost:8080/v1", false},
      {"https://api.anthropic.com", false},
      {"https://myapi.openai.com.example/v1", false},
      {"garbage", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RemoteEndpointNeedsKey(c.url), c.want);
  }
}

}  // namespace
}  // namespace zelko::config

namespace zelko::config {
namespace {

TEST(MissingCredentialTest, NamesWhatTheSelectedProviderLacks) {
  struct Case {
    const char* name;
    const char* provider;
    const char* anthropic_key;
    const char* openai_url;
    const char* openai_key;
    MissingCredential want;
  };
  const Case kCases[] = {
      {"anthropic without key", "anthropic", "", "https://api.openai.com/v1", "",
       MissingCredential::kAnthropicKey},
      {"anthropic with key", "anthropic", "sk-ant-x", "", "", MissingCredential::kNone},
      {"hosted endpoint without key", "openai-compat", "", "https://eu.api.openai.com/v1", "",
       MissingCredential::kOpenAICompatKey},
      {"hosted endpoint with key", "openai-compat", "", "https://api.groq.com/openai/v1", "gsk",
       MissingCredential::kNone},
      {"local endpoint never needs a key", "openai-compat", "", "http://127.0.0.1:11434/v1", "",
       MissingCredential::kNone},
      {"private gateway never needs a key", "openai-compat", "", "https://llm.internal/v1", "",
       MissingCredential::kNone},
      {"the anthropic key does not serve openai-compat", "openai-compat", "sk-ant-x",
       "https://openrouter.ai/api/v1", "", MissingCredential::kOpenAICompatKey},
      {"an unknown provider lacks nothing", "Anthropic", "", "https://api.openai.com/v1", "",
       MissingCredential::kNone},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Provider = c.provider;
    cfg.Anthropic.APIKey = c.anthropic_key;
    cfg.OpenAI.BaseURL = c.openai_url;
    cfg.OpenAI.APIKey = c.openai_key;
    EXPECT_EQ(missingCredential(cfg), c.want);
  }
}

TEST(DirsOverlapTest, InsideEqualOrRootOverlapButPrefixSiblingsDoNot) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case kCases[] = {
      {"/home/u/.zelko", "/home/u/.zelko", true},
      {"/home/u/.zelko/ws", "/home/u/.zelko", true},
      {"/home/u", "/home/u/.zelko", true},
      {"/", "/home/u/.zelko", true},
      {"/home/u/ws", "/", true},
      {"/home/u/.zelko2", "/home/u/.zelko", false},
      {"/home/u/.zelko", "/home/u/.zelko-workspace", false},
      {"/srv/a", "/srv/b", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(dirsOverlap(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace zelko::config
