// Runs `zelko migrate` against fixture installations written into temporary
// directories, with a temporary HOME, and checks the exact report, the exit
// status, the configuration written and the memory seeded.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

using testing::RunResult;
using testing::TempDir;

constexpr const char* kAnthropicKey = "sk-ant-api03-do-not-copy-me";
constexpr const char* kBotToken = "7654321:AAH-do-not-copy-me-either";

RunResult migrate(const TempDir& home, std::vector<std::string> args,
                  std::map<std::string, std::string> env = {}) {
  env["HOME"] = home.path();
  args.insert(args.begin(), "migrate");
  return testing::runZelko(args, testing::withEnv(std::move(env)));
}

int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> entriesOf(const std::string& dir) {
  auto names = listDirectory(dir);
  return names ? *names : std::vector<std::string>{};
}

// An OpenClaw-style state directory: one JSON settings file with nested
// objects, a workspace with prompt and memory files and a folder of daily
// notes, a .env with credentials, and trees that must not be entered.
void writeOpenClawTree(const TempDir& src) {
  src.write("openclaw.json", std::string(R"({
  "meta": {"lastTouchedVersion": "2025.1.1"},
  "agents": {
    "defaults": {"model": "claude-opus-4-1", "workspace": "~/.openclaw/workspace"},
    "list": [{"id": "main", "identity": {"name": "Claw"}}]
  },
  "channels": {
    "telegram": {"enabled": true, "botToken": ")") + kBotToken + R"(",
                 "allowedChatIds": [1001, "-1002003004005"]}
  },
  "tools": {"toolsAllowlist": ["exec", "read"]},
  "gateway": {"port": 18789}
})");
  src.write(".env", std::string("ANTHROPIC_API_KEY=") + kAnthropicKey + "\n");
  src.write("workspace/AGENTS.md", "# Claw\n\nYou are Claw. Answer briefly.\n");
  src.write("workspace/MEMORY.md", "- The operator's cat is called Pixel.\n");
  src.write("workspace/USER.md", "Name: Ana\nTimezone: Europe/Lisbon\n");
  src.write("workspace/memory/memory-2025-01-02.md", "- Bought coffee beans.\n");
  src.write("workspace/memory/notes.txt", "not recognised");
  src.write("node_modules/some-dep/package.json", R"({"model": "from a dependency"})");
  src.write(".git/config.json", R"({"model": "from git"})");
  src.write("agents/main/sessions/.keep", "");
  src.write("canvas/index.html", "<html></html>");
}

TEST(MigrateCommandTest, ImportsAnOpenClawInstallationWritesTheConfigAndSeedsMemory) {
  TempDir home, src;
  writeOpenClawTree(src);
  RunResult r = migrate(home, {src.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string config_path = home.path() + "/.zelko/config.json";
  const std::string memory_path = home.path() + "/.zelko/memory/default.md";
  EXPECT_EQ(r.out,
            "zelko migrate — source " + src.path() + " (openclaw)\n"
            "\n"
            "mapped:\n"
            "  • anthropic.model ← claude-opus-4-1\n"
            "  • provider ← anthropic (inferred)\n"
            "  • agent.system_prompt ← AGENTS.md\n"
            "  • telegram.allowed_chat_ids ← 2 id(s)\n"
            "  • memory ← 204 bytes of MEMORY.md/USER.md (default namespace)\n"
            "  • (scanned 6 config files)\n"
            "\n"
            "skipped (needs your attention):\n"
            "  • \"tools_allowlist\" — zelko uses a non-disableable deny backstop plus "
            "exec_mode=deny|ask|allow, not an allowlist; review docs/CONFIG-SCHEMA.md\n"
            "\n"
            "secrets (set these as environment variables):\n"
            "  • ANTHROPIC_API_KEY found — zelko reads it from the environment automatically; "
            "export it for the zelko service (not copied into config.json).\n"
            "  • a Telegram bot token was found — set ZELKO_TELEGRAM_BOT_TOKEN for zelko (not "
            "copied into config.json). Then set telegram.enabled=true.\n"
            "\n"
            "wrote " + config_path + "\n"
            "seeded memory → " + memory_path + "\n"
            "\n"
            "next: set any secrets listed above, then run `zelko doctor`.\n");

  EXPECT_EQ(modeOf(config_path), 0600);
  EXPECT_EQ(modeOf(home.path() + "/.zelko"), 0700);
  const std::string written = home.read(".zelko/config.json");
  auto cfg = parseJson(written);
  ASSERT_TRUE(cfg.has_value()) << written;
  EXPECT_EQ((*cfg)["provider"], "anthropic");
  EXPECT_EQ((*cfg)["anthropic"]["model"], "claude-opus-4-1");
  EXPECT_EQ((*cfg)["anthropic"]["api_key"], "");
  EXPECT_EQ((*cfg)["agent"]["system_prompt"], "# Claw\n\nYou are Claw. Answer briefly.");
  EXPECT_EQ((*cfg)["telegram"]["allowed_chat_ids"], Json::parse("[-1002003004005, 1001]"));
  EXPECT_EQ((*cfg)["telegram"]["enabled"], false);
  EXPECT_EQ((*cfg)["telegram"]["bot_token"], "");
  EXPECT_EQ((*cfg)["openai_compat"]["model"], "qwen3:8b");
  EXPECT_TRUE(written.starts_with("{\n  \"schema_version\": 1,\n"));
  for (const char* secret : {kAnthropicKey, kBotToken}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }

  EXPECT_EQ(home.read(".zelko/memory/default.md"),
            "<!-- imported from MEMORY.md -->\n- The operator's cat is called Pixel.\n\n"
            "<!-- imported from USER.md -->\nName: Ana\nTimezone: Europe/Lisbon\n\n"
            "<!-- imported from memory-2025-01-02.md -->\n- Bought coffee beans.");
  EXPECT_EQ(modeOf(memory_path), 0600);
}

TEST(MigrateCommandTest, ImportsAHermesInstallationWithItsYamlSettings) {
  TempDir home, src;
  src.write("config.yaml",
            "model:\n"
            "  default: anthropic/claude-sonnet-4\n"
            "  provider: openrouter\n"
            "base_url: https://openrouter.ai/api/v1\n"
            "llm_model: \"anthropic/claude-sonnet-4\"\n"
            "telegram:\n"
            "  allowed_users: 99\n"
            "allowed_users: 555, 444\n"
            "persona: You are Hermes.\n");
  src.write(".env",
            "OPENROUTER_API_KEY=sk-or-v1-secret\n"
            "HERMES_HOME=/home/ana/.hermes\n");
  src.write("memories/MEMORY.md", "Likes tea.");
  src.write("memories/USER.md", "Ana.");
  src.write("sessions/2025-01-01.jsonl", "{}");
  RunResult r = migrate(home, {"--dry-run", src.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "zelko migrate — source " + src.path() + " (hermes)\n"
            "\n"
            "mapped:\n"
            "  • openai_compat.base_url ← https://openrouter.ai/api/v1\n"
            "  • openai_compat.model ← anthropic/claude-sonnet-4\n"
            "  • provider ← openai-compat (inferred)\n"
            "  • agent.system_prompt ← config key\n"
            "  • telegram.allowed_chat_ids ← 2 id(s)\n"
            "  • memory ← 80 bytes of MEMORY.md/USER.md (default namespace)\n"
            "  • (scanned 4 config files)\n"
            "\n"
            "secrets (set these as environment variables):\n"
            "  • OPENROUTER_API_KEY found — zelko uses it only when the base URL is "
            "openrouter.ai; export it for the service.\n"
            "\n"
            "--dry-run: nothing written. Re-run without --dry-run to apply.\n");
  EXPECT_EQ(r.out.find("sk-or-v1-secret"), std::string::npos);
  // A dry run writes nothing at all, memory included.
  EXPECT_EQ(entriesOf(home.path()), std::vector<std::string>{});
}

TEST(MigrateCommandTest, AnEnvFileWithOnlyAnOpenAIKey) {
  TempDir home, src;
  src.write(".env", "OPENAI_API_KEY=sk-proj-secret\n");
  RunResult r = migrate(home, {src.path(), "-from", "hermes", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "zelko migrate — source " + src.path() + " (hermes)\n"
            "\n"
            "mapped:\n"
            "  • provider ← openai-compat (inferred)\n"
            "  • (scanned 1 config files)\n"
            "\n"
            "skipped (needs your attention):\n"
            "  • system prompt / persona — none found (keeping zelko default)\n"
            "  • memory — no MEMORY.md/USER.md found\n"
            "\n"
            "secrets (set these as environment variables):\n"
            "  • OPENAI_API_KEY found — set ZELKO_OPENAI_COMPAT_API_KEY for zelko's openai-compat "
            "provider.\n"
            "\n"
            "--dry-run: nothing written. Re-run without --dry-run to apply.\n");
}

TEST(MigrateCommandTest, UsageErrorsExitWithStatusTwoAndWriteNothing) {
  TempDir home, src;
  const std::string usage =
      "usage: zelko migrate <dir> [--from auto|openclaw|hermes] [--dry-run] [--force]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case kCases[] = {
      {{}, usage},
      {{""}, usage},
      {{"--dry-run", "--force"}, usage},
      {{src.path(), "--from"}, "migrate: --from needs a value (auto|openclaw|hermes)\n"},
      {{src.path(), "--from", "OpenClaw"}, "migrate: --from must be auto|openclaw|hermes, got OpenClaw\n"},
      {{src.path(), "-from", ""}, "migrate: --from must be auto|openclaw|hermes, got \n"},
      {{src.path(), "--from", "--dry-run"},
       "migrate: --from must be auto|openclaw|hermes, got --dry-run\n"},
      {{"--from=hermes", src.path()}, "migrate: unknown flag --from=hermes\n"},
      {{src.path(), "-dry-run"}, "migrate: unknown flag -dry-run\n"},
      {{src.path(), "--verbose", "--from", "bad"}, "migrate: unknown flag --verbose\n"},
      {{"-"}, "migrate: unknown flag -\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = migrate(home, c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(entriesOf(home.path()), std::vector<std::string>{});
}

TEST(MigrateCommandTest, TheLastDirectoryGivenCounts) {
  TempDir home, src;
  RunResult r = migrate(home, {"/no/such/dir", src.path(), "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("zelko migrate — source " + src.path() + " (openclaw)\n"));
}

TEST(MigrateCommandTest, ASourceThatCannotBeReadExitsWithStatusOne) {
  TempDir home, src;
  src.write("file", "");
  RunResult missing = migrate(home, {src.file("missing")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "migrate: source " + src.file("missing") + ": stat " +
                             src.file("missing") + ": no such file or directory\n");
  RunResult file = migrate(home, {src.file("file")});
  EXPECT_EQ(file.exit_code, 1);
  EXPECT_EQ(file.err, "migrate: source " + src.file("file") + " is not a directory\n");
  EXPECT_EQ(entriesOf(home.path()), std::vector<std::string>{});
}

TEST(MigrateCommandTest, AnExistingConfigIsKeptWithoutForce) {
  TempDir home, src;
  src.write("settings.json", R"({"model": "llama3", "base_url": "http://127.0.0.1:11434/v1"})");
  src.write("MEMORY.md", "imported notes");
  home.write(".zelko/config.json", "{\"provider\": \"mine\"}", 0600);
  const std::string path = home.path() + "/.zelko/config.json";
  RunResult r = migrate(home, {src.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("zelko migrate — source ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("  • system prompt / persona — none found (keeping zelko default)\n"))
      << r.out;
  EXPECT_EQ(r.err, "\nmigrate: " + path +
                       " already exists — re-run with --force to overwrite (a backup is NOT "
                       "made).\n");
  EXPECT_EQ(home.read(".zelko/config.json"), "{\"provider\": \"mine\"}");
  EXPECT_FALSE(pathExists(home.path() + "/.zelko/memory"));

  // A dry run stops before the question of overwriting comes up.
  RunResult dry = migrate(home, {src.path(), "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_EQ(home.read(".zelko/config.json"), "{\"provider\": \"mine\"}");
}

TEST(MigrateCommandTest, ADanglingLinkAtTheConfigPathCountsAsExisting) {
  TempDir home, src;
  ASSERT_EQ(::mkdir(home.file(".zelko").c_str(), 0700), 0);
  const std::string path = home.file(".zelko/config.json");
  ASSERT_EQ(::symlink("elsewhere.json", path.c_str()), 0);
  RunResult r = migrate(home, {src.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(path + " already exists"), std::string::npos) << r.err;
  EXPECT_FALSE(pathExists(home.file(".zelko/elsewhere.json")));

  // With --force the link is kept and the file it names is created.
  RunResult forced = migrate(home, {src.path(), "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(home.read(".zelko/elsewhere.json").starts_with("{\n  \"schema_version\": 1,"));
  EXPECT_EQ(modeOf(home.file(".zelko/elsewhere.json")), 0600);
}

TEST(MigrateCommandTest, ForceReplacesTheFileAtomicallyKeepingItsMode) {
  TempDir home, src;
  src.write("config.yaml", "model: claude-haiku-4\n");
  home.write(".zelko/config.json", "{\"provider\": \"mine\"}", 0640);
  RunResult r = migrate(home, {src.path(), "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string path = home.path() + "/.zelko/config.json";
  EXPECT_NE(r.out.find("\nwrote " + path + "\n"), std::string::npos);
  auto cfg = parseJson(home.read(".zelko/config.json"));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)["anthropic"]["model"], "claude-haiku-4");
  EXPECT_EQ(modeOf(path), 0640);
  // Nothing but the configuration is left in the directory: no temporary file.
  EXPECT_EQ(entriesOf(home.path() + "/.zelko"), std::vector<std::string>{"config.json"});
}

TEST(MigrateCommandTest, ForceThroughALinkReplacesTheFileItPointsTo) {
  TempDir home, src, dotfiles;
  src.write("config.yaml", "model: claude-haiku-4\n");
  dotfiles.write("zelko/config.json", "{}", 0600);
  ASSERT_EQ(::mkdir(home.file(".zelko").c_str(), 0700), 0);
  const std::string path = home.file(".zelko/config.json");
  ASSERT_EQ(::symlink(dotfiles.file("zelko/config.json").c_str(), path.c_str()), 0);
  RunResult r = migrate(home, {src.path(), "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(dotfiles.read("zelko/config.json").find("claude-haiku-4"), std::string::npos);
  EXPECT_EQ(entriesOf(dotfiles.file("zelko")), std::vector<std::string>{"config.json"});
}

TEST(MigrateCommandTest, AWriteCutShortLeavesTheOldConfigWhole) {
  // A file size limit makes the write fail part way, as a full disk would;
  // SIGXFSZ is ignored so the write reports EFBIG instead of killing us.
  TempDir home, src;
  src.write("config.yaml", "model: claude-haiku-4\n");
  const std::string old_config = "{\"provider\": \"mine\"}";
  home.write(".zelko/config.json", old_config, 0600);
  const std::string script = "trap '' XFSZ; ulimit -f 1; exec '" + testing::zelkoBinary() +
                             "' migrate --force '" + src.path() + "'";
  RunResult r = testing::runProgram({"/bin/sh", "-c", script},
                                    testing::withEnv({{"HOME", home.path()}}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("\nmigrate: writing config: ")) << r.err;
  EXPECT_NE(r.err.find("file too large"), std::string::npos) << r.err;
  EXPECT_EQ(home.read(".zelko/config.json"), old_config);
  EXPECT_EQ(entriesOf(home.file(".zelko")), std::vector<std::string>{"config.json"});
}

TEST(MigrateCommandTest, ANonEmptyDirectoryAtTheConfigPathIsNotReplaced) {
  TempDir home, src;
  home.write("cfg/keep", "");
  RunResult r = migrate(home, {src.path(), "--force"}, {{"ZELKO_CONFIG", home.file("cfg")}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("\nmigrate: writing config: ")) << r.err;
  EXPECT_EQ(entriesOf(home.path()), std::vector<std::string>{"cfg"});
  EXPECT_EQ(entriesOf(home.file("cfg")), std::vector<std::string>{"keep"});
}

TEST(MigrateCommandTest, ZelkoConfigNamesWhereTheConfigGoes) {
  TempDir home, src;
  const std::string path = home.file("etc/zelko/config.json");
  RunResult r = migrate(home, {src.path()}, {{"ZELKO_CONFIG", path}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nwrote " + path + "\n"), std::string::npos);
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(home.file("etc/zelko")), 0700);
}

TEST(MigrateCommandTest, MemoryTheOperatorAlreadyHasIsNeverOverwritten) {
  TempDir src;
  src.write("MEMORY.md", "imported notes");
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // under HOME/.zelko
    std::string line;                          // "{dir}" is HOME/.zelko
    std::string default_after;
  };
  const Case kCases[] = {
      {"a namespace file with notes",
       {{"memory/default.md", "- 2025-01-01 — my own note\n"}},
       "memory left as it is — {dir}/memory/default.md already holds notes; the imported memory "
       "was not seeded\n",
       "- 2025-01-01 — my own note\n"},
      {"an older memory file still to be moved in",
       {{"MEMORY.md", "legacy notes\n"}},
       "memory left as it is — {dir}/memory/default.md already holds notes; the imported memory "
       "was not seeded\n",
       "legacy notes\n"},
      {"an empty namespace file",
       {{"memory/default.md", ""}},
       "seeded memory → {dir}/memory/default.md\n",
       "<!-- imported from MEMORY.md -->\nimported notes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    for (const auto& [name, content] : c.files) home.write(".zelko/" + name, content);
    RunResult r = migrate(home, {src.path()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string line = c.line;
    line.replace(line.find("{dir}"), 5, home.path() + "/.zelko");
    EXPECT_NE(r.out.find("\n" + line + "\nnext:"), std::string::npos) << r.out;
    EXPECT_EQ(home.read(".zelko/memory/default.md"), c.default_after);
    EXPECT_TRUE(pathExists(home.file(".zelko/config.json")));
  }
}

TEST(MigrateCommandTest, AnOlderMemoryFileThatCannotBeMovedIsLeftAlone) {
  TempDir home, src;
  src.write("MEMORY.md", "imported notes");
  home.write(".zelko/MEMORY.md", "legacy notes\n");
  // The memory directory cannot be created: the older file stays where it is.
  home.write(".zelko/memory", "a file in the way");
  RunResult r = migrate(home, {src.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string dir = home.path() + "/.zelko";
  EXPECT_NE(r.out.find("\nmemory left as it is — " + dir + "/MEMORY.md is still to be moved into " +
                       dir + "/memory/default.md; the imported memory was not seeded\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(home.read(".zelko/MEMORY.md"), "legacy notes\n");
}

TEST(MigrateCommandTest, AFailedSeedIsReportedAndTheConfigStaysWritten) {
  TempDir home, src;
  src.write("MEMORY.md", "imported notes");
  home.write(".zelko/memory", "a file where the memory directory should be");
  RunResult r = migrate(home, {src.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.err.starts_with("migrate: seeding memory: ")) << r.err;
  EXPECT_TRUE(pathExists(home.file(".zelko/config.json")));
  EXPECT_TRUE(r.out.ends_with("\nnext: set any secrets listed above, then run `zelko doctor`.\n"));
}

TEST(MigrateCommandTest, AnInvalidResultIsReportedAndNothingIsWritten) {
  // Without HOME the default directories are relative, and a working
  // directory that no longer exists cannot make them absolute.
  TempDir scratch, src;
  src.write("MEMORY.md", "notes");
  for (const char* extra : {"", " --dry-run"}) {
    SCOPED_TRACE(extra);
    ASSERT_EQ(::mkdir(scratch.file("gone").c_str(), 0700), 0);
    const std::string script = "cd '" + scratch.file("gone") + "' && rmdir '" +
                               scratch.file("gone") + "' && exec '" + testing::zelkoBinary() +
                               "' migrate '" + src.path() + "'" + extra;
    RunResult r = testing::runProgram({"/bin/sh", "-c", script}, testing::withEnv({}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.starts_with("zelko migrate — source " + src.path())) << r.out;
    EXPECT_EQ(r.err,
              "\nmigrate: imported config is invalid: agent.workspace_dir: getwd: no such file "
              "or directory\n"
              "nothing was written; fix the source or import fewer fields.\n");
  }
  EXPECT_EQ(entriesOf(scratch.path()), std::vector<std::string>{});
}

TEST(MigrateCommandTest, AHostileSourceNeitherHangsNorLeaksOutsideFilesIntoMemory) {
  TempDir home, src, outside;
  outside.write("private.md", "PRIVATE OUTSIDE NOTES");
  ASSERT_EQ(::mkfifo(src.file("x.json").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(outside.file("private.md").c_str(), src.file("memory.md").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", src.file("USER.md").c_str()), 0);
  ASSERT_EQ(::symlink(".", src.file("loop").c_str()), 0);
  src.write("a/b/c/d/e/f/g/h/i/MEMORY.md", "too deep");
  src.write("memory-ok.md", "inside notes");
  src.write("control.json", R"({"model": "llama\u001b[31m", "endpoint": "http://localhost:11434"})");
  RunResult r = migrate(home, {src.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.read(".zelko/memory/default.md"),
            "<!-- imported from memory-ok.md -->\ninside notes");
  // Control characters from the source never reach the terminal or the
  // configuration.
  EXPECT_NE(r.out.find("  • openai_compat.model ← llama[31m\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  auto cfg = parseJson(home.read(".zelko/config.json"));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)["openai_compat"]["model"], "llama[31m");
  EXPECT_NE(r.out.find("  • (scanned 5 config files)\n"), std::string::npos) << r.out;
}

TEST(MigrateCommandTest, ControlCharactersAreDroppedFromWhatIsImported) {
  TempDir home, src;
  // ESC, BEL, a C1 CSI, a bidirectional override and line breaks in values
  // that hold one line; the prompt keeps its line breaks and tabs.
  src.write("settings.json",
            "{\"model\": \"qwen\\u001b]52;c;eA==\\u0007\\u009b2J3\","
            " \"base_url\": \"http://127.0.0.1:11434/v1\\u202e\\n\","
            " \"system_prompt\": \"Be brief.\\u001b[2J\\nUse\\ttabs.\\r\"}");
  RunResult r = migrate(home, {src.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto cfg = parseJson(home.read(".zelko/config.json"));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)["openai_compat"]["model"], "qwen]52;c;eA==2J3");
  EXPECT_EQ((*cfg)["openai_compat"]["base_url"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ((*cfg)["agent"]["system_prompt"], "Be brief.[2J\nUse\ttabs.");
  const std::string written = home.read(".zelko/config.json");
  for (std::string_view bad : {"\\u001b", "\\u0007", "\\u009b", "\\u202e", "\x1b", "\a"}) {
    EXPECT_EQ(written.find(bad), std::string::npos) << bad;
  }
  EXPECT_NE(r.out.find("  • openai_compat.model ← qwen]52;c;eA==2J3\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err,
            "migrate: control characters (such as ESC or BEL) were dropped from "
            "openai_compat.base_url as imported\n"
            "migrate: control characters (such as ESC or BEL) were dropped from "
            "openai_compat.model as imported\n"
            "migrate: control characters (such as ESC or BEL) were dropped from "
            "agent.system_prompt as imported\n");
}

TEST(MigrateCommandTest, TheReportMasksTheCredentialsOfABaseUrlByTheirPlace) {
  TempDir home, src;
  // A short user name and a short key: masked where they stand, and the
  // words around them left whole.
  src.write(
      "settings.json",
      R"({"base_url": "http://ul:pw@ollama.lan:11434/v1?api_key=k1&Token=tok-0123456789&keep=ul"})");
  RunResult r = migrate(home, {src.path(), "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  • openai_compat.base_url ← "
                       "http://****:****@ollama.lan:11434/v1?api_key=****&Token=****&keep=ul\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("tok-0123456789"), std::string::npos);
}

}  // namespace
}  // namespace zelko
