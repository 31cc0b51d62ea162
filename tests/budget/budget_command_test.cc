// Runs `zelko budget` against a temporary HOME and checks its exact output.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

using testing::RunResult;
using testing::TempDir;

// Runs `zelko budget` with exactly the given environment.
RunResult runWithEnv(std::map<std::string, std::string> env) {
  return testing::runZelko({"budget"}, testing::withEnv(std::move(env)));
}

// Compared before and after each run in runBudget, so a run that crosses UTC midnight can be
// spotted and repeated.
std::string todayUtc() { return formatUtcDate(std::chrono::system_clock::now()); }

// The search resumes just past the inserted text, so that text is never searched again; e.g.
// "{today}x{today}" with "{today}"→"D" becomes "Dx{today}" with pos 1, then "DxD" with pos 3,
// where find returns npos.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// `journal` comes last and has a default so that cases without a journal can be written with four
// initialisers.
struct Case {
  std::string_view name;
  std::string_view config;  // empty: no config file
  std::string_view ledger;  // empty: no ledger.json; "{today}" is replaced
  std::string_view want;    // "{home}" is replaced
  std::string_view journal = {};  // empty: no ledger.json.journal; "{today}" is replaced
};

// By these expectations, a home with no config shows a daily dollar cap of $5.00 with every other
// cap off. Dollars print with four decimals, so 0.00612 reads $0.0061. In the first journal case,
// the ledger holds 1500 and the journal holds 1600, then 2000, then an unterminated, incomplete
// line; 2000 is shown. When the journal (2500) is behind the ledger (3000), 3000 stands.
const Case kCases[] = {
    {"defaults", "", "",
     "zelko budget — today (UTC)\n"
     "  spent        0 tokens, $0.0000\n"
     "  daily cap    tokens=off  dollars=$5.00\n"
     "  session cap  tokens=off  dollars=off\n"},
    {"today's ledger is counted", "", R"({"day":"{today}","tokens":1500,"usd":0.0081})",
     "zelko budget — today (UTC)\n"
     "  spent        1500 tokens, $0.0081\n"
     "  daily cap    tokens=off  dollars=$5.00\n"
     "  session cap  tokens=off  dollars=off\n"},
    {"another day's ledger is ignored", "", R"({"day":"1999-01-01","tokens":1500,"usd":2})",
     "zelko budget — today (UTC)\n"
     "  spent        0 tokens, $0.0000\n"
     "  daily cap    tokens=off  dollars=$5.00\n"
     "  session cap  tokens=off  dollars=off\n"},
    {"unpriced model without caps",
     R"({"provider":"openai-compat","openai_compat":{"model":"phi-4"},"limits":{"daily_usd":0}})",
     R"({"day":"{today}","tokens":42,"usd":0})",
     "zelko budget — today (UTC)\n"
     "  spent        42 tokens   (no price known for \"phi-4\" — set "
     "limits.input/output_usd_per_mtok for $ tracking)\n"
     "  daily cap    tokens=off  dollars=off\n"
     "  session cap  tokens=off  dollars=off\n"
     "\n"
     "  no cap set. zelko won't stop on spend until you set limits.daily_usd\n"
     "  (or limits.daily_tokens) in {home}/.zelko/config.json.\n"},
    {"model name is quoted with escapes",
     R"({"anthropic":{"model":"my \"odd\"\tmodel"},"limits":{"daily_tokens":1}})", "",
     "zelko budget — today (UTC)\n"
     "  spent        0 tokens   (no price known for \"my \\\"odd\\\"\\tmodel\" — set "
     "limits.input/output_usd_per_mtok for $ tracking)\n"
     "  daily cap    tokens=1  dollars=$5.00\n"
     "  session cap  tokens=off  dollars=off\n"},
    {"every cap set",
     R"({"limits":{"daily_usd":2.5,"daily_tokens":100000,"session_usd":0.5,"session_tokens":5000}})",
     "",
     "zelko budget — today (UTC)\n"
     "  spent        0 tokens, $0.0000\n"
     "  daily cap    tokens=100000  dollars=$2.50\n"
     "  session cap  tokens=5000  dollars=$0.50\n"},
    {"a token cap alone is a cap", R"({"limits":{"daily_usd":0,"daily_tokens":100000}})", "",
     "zelko budget — today (UTC)\n"
     "  spent        0 tokens, $0.0000\n"
     "  daily cap    tokens=100000  dollars=off\n"
     "  session cap  tokens=off  dollars=off\n"},
    {"a price override makes an unknown model priced",
     R"({"provider":"openai-compat","openai_compat":{"model":"phi-4"},
         "limits":{"daily_usd":0,"output_usd_per_mtok":2}})",
     R"({"day":"{today}","tokens":3000,"usd":0.00612})",
     "zelko budget — today (UTC)\n"
     "  spent        3000 tokens, $0.0061\n"
     "  daily cap    tokens=off  dollars=off\n"
     "  session cap  tokens=off  dollars=off\n"
     "\n"
     "  no cap set. zelko won't stop on spend until you set limits.daily_usd\n"
     "  (or limits.daily_tokens) in {home}/.zelko/config.json.\n"},
    {"the journal's newest line of today is counted", "",
     R"({"day":"{today}","tokens":1500,"usd":0.0081})",
     "zelko budget — today (UTC)\n"
     "  spent        2000 tokens, $0.0100\n"
     "  daily cap    tokens=off  dollars=$5.00\n"
     "  session cap  tokens=off  dollars=off\n",
     "{\"day\":\"{today}\",\"tokens\":1600,\"usd\":0.0086}\n"
     "{\"day\":\"{today}\",\"tokens\":2000,\"usd\":0.01}\n"
     "{\"day\":\"{today}\",\"tokens\":2500"},
    {"a journal behind ledger.json (a compaction cut short)", "",
     R"({"day":"{today}","tokens":3000,"usd":0.02})",
     "zelko budget — today (UTC)\n"
     "  spent        3000 tokens, $0.0200\n"
     "  daily cap    tokens=off  dollars=$5.00\n"
     "  session cap  tokens=off  dollars=off\n",
     "{\"day\":\"{today}\",\"tokens\":2500,\"usd\":0.015}\n"},
    {"another day's journal is ignored", "", "",
     "zelko budget — today (UTC)\n"
     "  spent        0 tokens, $0.0000\n"
     "  daily cap    tokens=off  dollars=$5.00\n"
     "  session cap  tokens=off  dollars=off\n",
     "{\"day\":\"1999-01-01\",\"tokens\":2500,\"usd\":0.015}\n"},
};

// Runs the command; a run that straddles UTC midnight is repeated so the
// "{today}" ledger matches the day the binary saw.
RunResult runBudget(const TempDir& home, const Case& c,
                    const std::map<std::string, std::string>& extra_env = {}) {
  // The copy keeps the caller's extra variables, but HOME is always overridden with the temporary
  // home.
  std::map<std::string, std::string> env = extra_env;
  env["HOME"] = home.path();
  // Each attempt rewrites the files with the current day, so a retry after midnight gets a ledger
  // and journal dated to match the new day.
  for (;;) {
    const std::string day = todayUtc();
    if (!c.config.empty()) home.write(".zelko/config.json", std::string(c.config));
    if (!c.ledger.empty()) {
      home.write(".zelko/ledger.json", replaceAll(std::string(c.ledger), "{today}", day));
    }
    if (!c.journal.empty()) {
      home.write(".zelko/ledger.json.journal", replaceAll(std::string(c.journal), "{today}", day));
    }
    // The day is read again after the run; only an unchanged day ends the loop.
    RunResult r = runWithEnv(env);
    if (todayUtc() == day) return r;
  }
}

// Each case gets a fresh home, so files written for one case cannot affect the next.
TEST(BudgetCommandTest, PrintsTodaysSpendAndTheCaps) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const RunResult r = runBudget(home, c);
    EXPECT_EQ(r.exit_code, 0);
    // Only "{home}" is substituted in the expected text; the output must otherwise match byte for
    // byte.
    EXPECT_EQ(r.out, replaceAll(std::string(c.want), "{home}", home.path()));
    EXPECT_EQ(r.err, "");
  }
}

// kCases[0] writes no ledger, so any ledger.json found afterwards was created by the command.
TEST(BudgetCommandTest, DoesNotWriteTheLedger) {
  TempDir home;
  const RunResult r = runBudget(home, kCases[0]);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(home.file(".zelko/ledger.json")));
}

// Reading today's figures from the journal does not fold it into ledger.json.
TEST(BudgetCommandTest, LeavesTheJournalAsItFoundIt) {
  TempDir home;
  // The journal line ends in a newline, so it is complete; `want` is left empty because only the
  // spent line is checked below.
  const Case with_journal{"journal only", "", "", "", R"({"day":"{today}","tokens":7,"usd":0})" "\n"};
  const RunResult r = runBudget(home, with_journal);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("  spent        7 tokens"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(home.file(".zelko/ledger.json")));
  // The stored journal holds the real date; turning it back into "{today}" lets the file be
  // compared with the unexpanded case text.
  EXPECT_EQ(replaceAll(home.read(".zelko/ledger.json.journal"), todayUtc(), "{today}"),
            with_journal.journal);
}

// ZELKO_CONFIG points outside HOME/.zelko. With daily_usd 0 no cap is set, so the hint line is
// printed, and it must name this path.
TEST(BudgetCommandTest, NamesTheConfigurationFileFromTheEnvironment) {
  TempDir home;
  const std::string path = home.file("elsewhere/zelko.json");
  home.write("elsewhere/zelko.json", R"({"limits":{"daily_usd":0}})");
  const RunResult r = runWithEnv({{"HOME", home.path()}, {"ZELKO_CONFIG", path}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.ends_with("  (or limits.daily_tokens) in " + path + ".\n")) << r.out;
}

// A negative daily_usd is rejected. The expected result is status 1, an empty stdout and a message
// on stderr that begins with "config error: ".
TEST(BudgetCommandTest, ARejectedConfigurationEndsWithStatusOne) {
  TempDir home;
  home.write(".zelko/config.json", R"({"limits":{"daily_usd":-1}})");
  const RunResult r = runWithEnv({{"HOME", home.path()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("config error: ")) << r.err;
}

TEST(BudgetCommandTest, ALedgerThatIsNotAFileCountsAsNoSpendWithoutHanging) {
  // A FIFO would block a read for ever; /dev/zero would never end.
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "link to /dev/zero");
    TempDir home;
    // The .zelko directory is created by hand so that the FIFO or link can be placed where the
    // ledger would be.
    ASSERT_EQ(::mkdir(home.file(".zelko").c_str(), 0700), 0);
    const std::string ledger = home.file(".zelko/ledger.json");
    // The first pass makes a FIFO with no writer; the second makes a symlink to /dev/zero.
    ASSERT_EQ(fifo ? ::mkfifo(ledger.c_str(), 0600) : ::symlink("/dev/zero", ledger.c_str()), 0);
    const RunResult r = runWithEnv({{"HOME", home.path()}});
    // A timeout here would mean the command read the FIFO or the endless device instead of
    // refusing it.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The output must equal the defaults case exactly, which means zero spend was reported.
    EXPECT_EQ(r.out, kCases[0].want);
  }
}

}  // namespace
}  // namespace zelko
