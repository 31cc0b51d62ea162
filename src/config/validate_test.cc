/*
 * Table-driven checks of Config::Validate: each case starts from the valid record, applies one
 * change through a lambda, and compares the returned message with the expected text in full. One
 * table walks each rule to its boundaries, and a second sets two faults at once to fix the order
 * in which the rules run. The directory tests cover overlap after normalising and relative paths
 * resolved against the working directory; two of them chdir away and return before checking. A
 * last test checks the list protectedPaths returns for a data directory named directly, through a
 * symlink, or missing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "testing/temp_dir.h"

namespace zelko::config {
namespace {

using ::testing::StartsWith;

// A valid record with fixed absolute directories, independent of HOME.
Config validConfig() {
  // The expected messages below that quote 8000 rely on the defaults' context budget being 8000
  // tokens, which the "output tokens equal to the budget" case shows.
  Config cfg = Default();
  cfg.Agent.WorkspaceDir = "/home/u/.zelko-workspace";
  cfg.DataDir = "/home/u/.zelko";
  return cfg;
}

// An empty string stands for success, so one column of a table can say both "valid" and "fails
// with exactly this text".
std::string validationError(const Config& cfg) {
  Status s = cfg.Validate();
  return s ? std::string() : s.error().message();
}

// The error text is compared whole, not by prefix, so any wording change in Validate must be made
// here too.
struct Case {
  const char* name;
  std::function<void(Config&)> change;
  const char* error;  // "" when the record stays valid
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // All cases share one loop, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    Config cfg = validConfig();
    c.change(cfg);
    // The copy lets the next expectation show that validating leaves every field as it was.
    const Config before = cfg;
    EXPECT_EQ(validationError(cfg), c.error);
    EXPECT_EQ(cfg, before);
  }
}

TEST(ValidateTest, ChoicesAndNumbersAtTheirBoundaries) {
  runCases({
      {"defaults", [](Config&) {}, ""},
      {"openai-compat", [](Config& c) { c.Provider = "openai-compat"; }, ""},
      {"provider letter case", [](Config& c) { c.Provider = "Anthropic"; },
       "provider must be anthropic or openai-compat, got \"Anthropic\""},
      {"empty provider", [](Config& c) { c.Provider = ""; },
       "provider must be anthropic or openai-compat, got \"\""},
      {"provider quoted with escapes", [](Config& c) { c.Provider = "a\"b\n"; },
       "provider must be anthropic or openai-compat, got \"a\\\"b\\n\""},
      {"exec mode deny", [](Config& c) { c.Policy.ExecMode = "deny"; }, ""},
      {"exec mode allow", [](Config& c) { c.Policy.ExecMode = "allow"; }, ""},
      {"exec mode with space", [](Config& c) { c.Policy.ExecMode = "ask "; },
       "policy.exec_mode must be deny|ask|allow, got \"ask \""},
      {"budget 999",
       [](Config& c) {
         c.Agent.ContextBudgetTokens = 999;
         c.Agent.MaxOutputTokens = 10;
         c.Agent.MemoryMaxBytes = 0;
       },
       "agent.context_budget_tokens too small (min 1000)"},
      {"budget 1000",
       [](Config& c) {
         // With a budget of 1000 the memory ceiling is 1000 / 4 * 4 = 1000 bytes and output must
         // stay below 1000 tokens, so output 10 and memory 0 keep the other agent rules passing
         // whatever the defaults hold.
         c.Agent.ContextBudgetTokens = 1000;
         c.Agent.MaxOutputTokens = 10;
         c.Agent.MemoryMaxBytes = 0;
       },
       ""},
      {"tool turns 0", [](Config& c) { c.Agent.MaxToolTurns = 0; },
       "agent.max_tool_turns must be 1..50"},
      {"tool turns 51", [](Config& c) { c.Agent.MaxToolTurns = 51; },
       "agent.max_tool_turns must be 1..50"},
      {"tool turns 1", [](Config& c) { c.Agent.MaxToolTurns = 1; }, ""},
      {"tool turns 50", [](Config& c) { c.Agent.MaxToolTurns = 50; }, ""},
      {"output tokens 0", [](Config& c) { c.Agent.MaxOutputTokens = 0; },
       "agent.max_output_tokens must be >= 1"},
      {"output tokens 1", [](Config& c) { c.Agent.MaxOutputTokens = 1; }, ""},
      {"output tokens equal to the budget", [](Config& c) { c.Agent.MaxOutputTokens = 8000; },
       "agent.max_output_tokens (8000) must be less than agent.context_budget_tokens (8000)"},
      {"output tokens one below the budget", [](Config& c) { c.Agent.MaxOutputTokens = 7999; }, ""},
      {"memory -1", [](Config& c) { c.Agent.MemoryMaxBytes = -1; },
       "agent.memory_max_bytes must be >= 0"},
      {"memory 0", [](Config& c) { c.Agent.MemoryMaxBytes = 0; }, ""},
      {"memory at the ceiling", [](Config& c) { c.Agent.MemoryMaxBytes = 8000; }, ""},
      {"memory 1001 of 1001 tokens",
       [](Config& c) {
         // 1001 / 4 * 4 rounds down to 1000, so the reported ceiling is 1000 bytes: 1001 bytes of
         // memory fail and 1000 pass.
         c.Agent.ContextBudgetTokens = 1001;
         c.Agent.MaxOutputTokens = 10;
         c.Agent.MemoryMaxBytes = 1001;
       },
       "agent.memory_max_bytes (1001) exceeds a quarter of the context budget (1000 bytes); "
       "memory would never fit in a prompt"},
      {"memory 1000 of 1001 tokens",
       [](Config& c) {
         c.Agent.ContextBudgetTokens = 1001;
         c.Agent.MaxOutputTokens = 10;
         c.Agent.MemoryMaxBytes = 1000;
       },
       ""},
      {"negative daily usd", [](Config& c) { c.Limits.DailyUSD = -1; }, "limits.* must be >= 0"},
      {"negative daily tokens", [](Config& c) { c.Limits.DailyTokens = -1; },
       "limits.* must be >= 0"},
      {"negative session usd", [](Config& c) { c.Limits.SessionUSD = -0.01; },
       "limits.* must be >= 0"},
      {"negative session tokens", [](Config& c) { c.Limits.SessionTokens = -5; },
       "limits.* must be >= 0"},
      {"negative input price", [](Config& c) { c.Limits.InputUSDPerMTok = -3; },
       "limits.* must be >= 0"},
      {"negative output price", [](Config& c) { c.Limits.OutputUSDPerMTok = -3; },
       "limits.* must be >= 0"},
      {"zero limits",
       [](Config& c) {
         // Zero is accepted for every limit, since only negative values are rejected.
         c.Limits.DailyUSD = 0;
         c.Limits.SessionUSD = 0;
       },
       ""},
      {"nothing else is checked",
       [](Config& c) {
         // Keys, model, base URL, timeout, deny list and system prompt have no rule, so empty or
         // negative values still validate; adding such a rule must update this case.
         c.Anthropic = {.APIKey = "", .Model = "", .BaseURL = "::"};
         c.Policy.ExecTimeoutSeconds = -1;
         c.Policy.DenySubstrings.clear();
         c.Agent.SystemPrompt.clear();
       },
       ""},
  });
}

// Each case breaks two fields, and the expected message names the earlier rule: provider, exec
// mode, the agent rules in their own order, directories, then limits.
TEST(ValidateTest, OnlyTheFirstFailingRuleIsReported) {
  runCases({
      {"provider before exec mode",
       [](Config& c) {
         c.Provider = "x";
         c.Policy.ExecMode = "y";
       },
       "provider must be anthropic or openai-compat, got \"x\""},
      {"exec mode before budget",
       [](Config& c) {
         c.Policy.ExecMode = "y";
         c.Agent.ContextBudgetTokens = 1;
       },
       "policy.exec_mode must be deny|ask|allow, got \"y\""},
      {"budget before tool turns and output tokens",
       [](Config& c) {
         c.Agent.ContextBudgetTokens = 1;
         c.Agent.MaxToolTurns = 0;
       },
       "agent.context_budget_tokens too small (min 1000)"},
      {"tool turns before output tokens",
       [](Config& c) {
         c.Agent.MaxToolTurns = 0;
         c.Agent.MaxOutputTokens = 0;
       },
       "agent.max_tool_turns must be 1..50"},
      {"output below budget before memory sign",
       [](Config& c) {
         c.Agent.MaxOutputTokens = 9000;
         c.Agent.MemoryMaxBytes = -1;
       },
       "agent.max_output_tokens (9000) must be less than agent.context_budget_tokens (8000)"},
      {"memory ceiling before directories",
       [](Config& c) {
         // 8004 bytes is just over the 8000-byte ceiling, so the memory rule fails even though the
         // directories also overlap.
         c.Agent.MemoryMaxBytes = 8004;
         c.DataDir = c.Agent.WorkspaceDir;
       },
       "agent.memory_max_bytes (8004) exceeds a quarter of the context budget (8000 bytes); "
       "memory would never fit in a prompt"},
      {"memory sign before ceiling and directories",
       [](Config& c) {
         c.Agent.MemoryMaxBytes = -1;
         c.DataDir = c.Agent.WorkspaceDir;
       },
       "agent.memory_max_bytes must be >= 0"},
      {"directories before limits",
       [](Config& c) {
         // With both fields equal, the message quotes the workspace path twice.
         c.DataDir = c.Agent.WorkspaceDir;
         c.Limits.DailyUSD = -1;
       },
       "agent.workspace_dir (/home/u/.zelko-workspace) and data_dir (/home/u/.zelko-workspace) "
       "must be disjoint: the workspace is model-writable and the data dir holds credentials "
       "and the event log"},
  });
}

TEST(ValidateTest, WorkspaceAndDataDirectoryMustBeDisjoint) {
  struct DirCase {
    std::string workspace, data;
    bool overlap;
  };
  // In these cases overlap means equal paths or one inside the other, once trailing slashes, ".",
  // ".." and repeated slashes are set aside. "/" and "///" contain every path, while a shared name
  // prefix such as .zelko2 does not count.
  const DirCase kCases[] = {
      {"/home/u/.zelko", "/home/u/.zelko", true},
      {"/home/u/.zelko/", "/home/u/./.zelko", true},
      {"/home/u//.zelko", "/home/u/x/../.zelko", true},
      {"/home/u/.zelko/ws", "/home/u/.zelko", true},
      {"/home/u", "/home/u/.zelko", true},
      {"/", "/home/u/.zelko", true},
      {"/home/u/ws", "/", true},
      {"///", "/srv", true},
      {"/home/u/.zelko2", "/home/u/.zelko", false},
      {"/home/u/.zelko", "/home/u/.zelko2", false},
      {"/home/u/ws", "/home/u/.zelko", false},
  };
  for (const DirCase& c : kCases) {
    SCOPED_TRACE(c.workspace + " | " + c.data);
    Config cfg = validConfig();
    cfg.Agent.WorkspaceDir = c.workspace;
    cfg.DataDir = c.data;
    const std::string err = validationError(cfg);
    // Only whether an error appears is compared; the message itself is printed when the
    // expectation fails.
    EXPECT_EQ(err.empty(), !c.overlap) << err;
  }
}

TEST(ValidateTest, RelativeDirectoriesAreResolvedAgainstTheWorkingDirectory) {
  zelko::testing::TempDir tmp;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // Relative paths in this test resolve against the temporary directory from here on.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);

  Config cfg = validConfig();
  // ".zelko" resolves inside the data directory, so the two overlap; the expected message shows
  // the data directory without its trailing slash.
  cfg.Agent.WorkspaceDir = ".zelko";
  cfg.DataDir = tmp.path() + "/";
  const std::string overlapping = validationError(cfg);
  // "ws/../other" resolves to a sibling of the data directory ".zelko", so the two are disjoint.
  cfg.Agent.WorkspaceDir = "ws/../other";
  cfg.DataDir = ".zelko";
  const std::string disjoint = validationError(cfg);

  // The old directory is restored before the expectations run, so later tests do not run inside
  // the temporary one.
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_EQ(overlapping,
            "agent.workspace_dir (" + tmp.path() + "/.zelko) and data_dir (" + tmp.path() +
                ") must be disjoint: the workspace is model-writable and the data dir holds "
                "credentials and the event log");
  EXPECT_EQ(disjoint, "");
}

TEST(ValidateTest, ADirectoryThatCannotBeMadeAbsoluteIsReported) {
  zelko::testing::TempDir tmp;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // Entering a directory and then removing it leaves the process without a working directory that
  // relative paths can be resolved against.
  const std::string gone = tmp.file("gone");
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);

  Config cfg = validConfig();
  cfg.Agent.WorkspaceDir = "ws";
  // The failure is expected to carry the field name as a prefix, added by the wrap in
  // validateDirectories.
  const std::string workspace_err = validationError(cfg);
  // The workspace is made absolute because it is resolved first; otherwise its error would hide
  // the data_dir one.
  cfg.Agent.WorkspaceDir = "/srv/ws";
  cfg.DataDir = "data";
  const std::string data_err = validationError(cfg);

  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_THAT(workspace_err, StartsWith("agent.workspace_dir: "));
  EXPECT_THAT(data_err, StartsWith("data_dir: "));
}

// The one list the exec policy and the kernel confinement both protect.
TEST(ProtectedPathsTest, DataDirectoryAsWrittenAndResolvedAndAConfigurationFileOutsideIt) {
  testing::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("real-data").c_str(), 0700), 0);
  // The link target is relative, so it resolves next to the link inside the temporary directory.
  ASSERT_EQ(::symlink("real-data", tmp.file("data-link").c_str()), 0);
  struct Case {
    std::string data_dir, config_path;
    std::vector<std::string> want;
  };
  // In these cases the list holds the data directory as written (a trailing slash kept), its
  // resolved target when that differs, and the configuration file only when it lies outside the
  // data directory, even when reached through the link; a missing data directory is listed as
  // written.
  const Case kCases[] = {
      {tmp.file("real-data"), tmp.file("real-data/config.json"), {tmp.file("real-data")}},
      {tmp.file("real-data/"), tmp.file("real-data//config.json"), {tmp.file("real-data/")}},
      {tmp.file("data-link"),
       tmp.file("data-link/config.json"),
       {tmp.file("data-link"), tmp.file("real-data")}},
      {tmp.file("real-data"),
       tmp.file("etc/config.json"),
       {tmp.file("real-data"), tmp.file("etc/config.json")}},
      // Through the link, the configuration file is inside the data directory.
      {tmp.file("real-data"), tmp.file("data-link/config.json"), {tmp.file("real-data")}},
      {tmp.file("missing/data"), tmp.file("missing/data/config.json"), {tmp.file("missing/data")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data_dir + " " + c.config_path);
    Config cfg = Default();
    cfg.DataDir = c.data_dir;
    EXPECT_EQ(protectedPaths(cfg, c.config_path), c.want);
  }
}

}  // namespace
}  // namespace zelko::config
