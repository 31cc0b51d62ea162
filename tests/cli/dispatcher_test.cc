// The command words, the usage text and the version, checked by running the
// built binary with a temporary HOME.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

using testing::runZelko;

const char kUsageTail[] =
    "\n"
    "zelko — a small, safe, replayable self-hosted agent\n"
    "\n"
    "usage: zelko <command>\n"
    "\n"
    "  init      write starter config to ~/.zelko/config.json (chmod 600)\n"
    "  doctor    diagnose config, credentials, connectivity, memory pressure\n"
    "  chat      interactive CLI session\n"
    "  run       start channel daemons (Telegram) — use under systemd\n"
    "  replay    print linear event history: zelko replay <session>\n"
    "  sessions  list known sessions\n"
    "  budget    show today's spend and the configured caps\n"
    "  migrate   import an OpenClaw/Hermes install: zelko migrate <dir> [--from "
    "auto|openclaw|hermes] [--dry-run] [--force]\n"
    "  verify    check the event-log hash chain for tampering: zelko verify [session]\n"
    "  version   print version\n"
    "  help      show this help\n";

class DispatcherTest : public ::testing::Test {
 protected:
  testing::RunResult run(std::vector<std::string> args) {
    return runZelko(args, testing::withEnv({{"HOME", home_.path()}}));
  }
  testing::TempDir home_;
};

// The usage is a four-line mascot followed by the fixed text.
void expectUsage(const std::string& text) {
  ASSERT_GE(text.size(), sizeof kUsageTail - 1);
  std::string tail = text.substr(text.size() - (sizeof kUsageTail - 1));
  EXPECT_EQ(tail, kUsageTail);
  std::string mascot = text.substr(0, text.size() - tail.size());
  EXPECT_EQ(std::count(mascot.begin(), mascot.end(), '\n'), 4) << mascot;
  EXPECT_NE(mascot.substr(0, mascot.find('\n')), "");
}

TEST_F(DispatcherTest, HelpWordsPrintUsageOnStdoutAndSucceed) {
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    auto r = run({word});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    expectUsage(r.out);
  }
}

TEST_F(DispatcherTest, MissingOrUnknownWordPrintsUsageOnStderrWithStatus2) {
  std::vector<std::vector<std::string>> cases = {{},   {"HELP"},  {"Version"},  {"frobnicate"},
                                                 {""}, {"init2"}, {"--version"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(no argument)" : args[0]);
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    expectUsage(r.err);
  }
}

TEST_F(DispatcherTest, HelpAndErrorUsageAreTheSameText) {
  EXPECT_EQ(run({"help"}).out, run({"nope"}).err);
}

TEST_F(DispatcherTest, VersionIgnoresFurtherArguments) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"version"}, {"version", "--json", "x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "zelko v0.2.0\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace zelko
