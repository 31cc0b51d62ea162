/*
 * Exercises the daily spend ledger end to end: each ledger is built from a configuration and a
 * fake clock, records token counts per session, prices them per million tokens, answers Allow
 * against daily and session caps, and formats a meter line. Totals persist to ledger.json plus an
 * append-only journal beside it and a lock file, and destroying a ledger that saved something
 * folds the journal back into ledger.json. Several ledgers made on one data directory stand for
 * separate processes, so a later ledger shows what earlier ones saved. Cases either inspect the
 * files on disk or check the figures a fresh ledger loads.
 */
#include "budget/ledger.h"

#include <sys/stat.h>

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "budget/ledger_files.h"
#include "config/config.h"
#include "testing/capture_stderr.h"
#include "testing/fake_clock.h"
#include "testing/file_mode.h"
#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"

namespace zelko::budget {
namespace {

using zelko::testing::TempDir;

using zelko::testing::FakeClock;

// Every ledger is built the way the commands build theirs: from a
// configuration. LimitsConfig's own defaults switch on a $5 daily cap and the
// meter, so cases that need them off say so.
std::unique_ptr<Ledger> ledgerFor(const std::string& data_dir, std::string_view model,
                                  const config::LimitsConfig& limits, const Clock& clock) {
  // A fresh configuration per ledger; Provider is set so the Anthropic model is the one priced, as
  // the provider test at the end shows.
  config::Config cfg;
  cfg.DataDir = data_dir;
  cfg.Provider = "anthropic";
  cfg.Anthropic.Model = model;
  cfg.Limits = limits;
  return Ledger::New(cfg, clock);
}

// $1 per token each way, so dollar figures in the tests are whole numbers.
config::LimitsConfig dollarPerToken(config::LimitsConfig l) {
  // With both prices at a million dollars per million tokens, Cost(2, 1) is exactly 3 dollars,
  // which keeps the cap messages free of rounding.
  l.InputUSDPerMTok = 1'000'000;
  l.OutputUSDPerMTok = 1'000'000;
  return l;
}

// Each test gets its own temporary data directory and a clock fixed at one morning; make builds
// every ledger on these, so successive make calls act like separate processes sharing one
// directory.
class LedgerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Ledger> make(std::string_view model, const config::LimitsConfig& limits) {
    return ledgerFor(dir_.path(), model, limits, clock_);
  }
  // ledger.json as it stands; a ledger writes it whole when it goes.
  Json readLedgerFile() {
    // A missing or unparsable file is reported as a failure but still returns an empty Json, so
    // the caller's checks fail instead of the test crashing.
    auto text = readFile(dir_.file("ledger.json"));
    EXPECT_TRUE(text.has_value());
    auto tree = parseJson(text.value_or(""));
    EXPECT_TRUE(tree.has_value());
    return tree.value_or(Json());
  }
  // The journal's lines, each without its "\n"; empty when there is none.
  std::vector<std::string> journalLines() {
    std::vector<std::string> lines;
    auto text = readFile(dir_.file("ledger.json.journal"));
    if (!text) return lines;
    // A journal ending in "\n" splits into one empty final piece, e.g. "a\nb\n" gives "a", "b",
    // "", which is checked and dropped below.
    for (std::string_view line : splitString(*text, '\n')) lines.emplace_back(line);
    EXPECT_EQ(lines.back(), "") << "the journal ends inside a line";
    lines.pop_back();
    return lines;
  }
  // Today's tokens as saved now: what a process that started now would load.
  int64_t savedTokens() { return make("phi", {})->Status().tokens; }

  TempDir dir_;
  // Tests move this clock with set to cross midnight while a ledger is alive.
  FakeClock clock_{"2026-12-15T10:00:00Z"};
};

// Counts under 1000 stay whole; above that one decimal is kept and a trailing ".0" is dropped, so
// 2000 is "2k". 999'999 rounds to "1000k" rather than moving to M, and 1'250'000 gives "1.2M"
// while 1'350'000 gives "1.4M".
TEST(HumanTest, ShortensCountsToOneDecimal) {
  struct Case {
    int64_t n;
    std::string_view want;
  };
  const Case kCases[] = {
      {0, "0"},          {999, "999"},        {1000, "1k"},        {1050, "1.1k"},
      {1500, "1.5k"},    {2000, "2k"},        {12'345, "12.3k"},   {999'999, "1000k"},
      {1'000'000, "1M"}, {1'250'000, "1.2M"}, {2'340'000, "2.3M"}, {1'350'000, "1.4M"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(human(c.n), c.want);
  }
}

// One call, either already recorded or asked about: the session it belongs to and its input and
// output token counts.
struct Call {
  std::string_view session;
  int64_t input, output;
};

// Allow adds the asked call to what is already spent and refuses only when the sum passes a cap;
// the reason quotes the spend before the call. For example 99'000 used plus 500 + 1024 asked is
// 100'524, over 100'000, while 500 + 500 lands exactly on it and is allowed.
TEST_F(LedgerTest, AllowRefusesTheFirstCapACallWouldPassAndAllowsExactlyAtACap) {
  struct Case {
    std::string_view name;
    std::string_view model;
    config::LimitsConfig limits;
    std::vector<Call> recorded;
    Call ask;
    // Also the exact message Allow must give when it refuses.
    std::string_view want_reason;  // empty: allowed
  };
  // Cases that test session dollars set DailyUSD to 0 so the default $5 daily cap cannot refuse
  // first; in the dollar cases 2 + 1 spent plus 2 + 1 asked is $6 against $5.
  const Case kCases[] = {
      {"daily tokens over",
       "phi",
       {.DailyTokens = 100'000},
       {{"a", 99'000, 0}},
       {"b", 500, 1024},
       "daily token cap reached (99k used of 100k)"},
      {"daily tokens exactly at cap",
       "phi",
       {.DailyTokens = 100'000},
       {{"a", 99'000, 0}},
       {"b", 500, 500},
       ""},
      {"daily dollars over",
       "phi",
       dollarPerToken({.DailyUSD = 5}),
       {{"a", 2, 1}},
       {"b", 2, 1},
       "daily spend cap reached ($3.00 used of $5.00)"},
      {"daily dollars exactly at cap",
       "phi",
       dollarPerToken({.DailyUSD = 5}),
       {{"a", 2, 1}},
       {"b", 1, 1},
       ""},
      {"token cap checked before dollar cap",
       "phi",
       dollarPerToken({.DailyUSD = 1, .DailyTokens = 10}),
       {{"a", 8, 0}},
       {"b", 2, 1},
       "daily token cap reached (8 used of 10)"},
      {"session tokens over",
       "phi",
       {.SessionTokens = 1000},
       {{"s", 600, 0}},
       {"s", 300, 101},
       "session token cap reached (600 used of 1k)"},
      {"session tokens exactly at cap",
       "phi",
       {.SessionTokens = 1000},
       {{"s", 600, 0}},
       {"s", 300, 100},
       ""},
      {"session dollars over",
       "phi",
       dollarPerToken({.DailyUSD = 0, .SessionUSD = 4}),
       {{"s", 1, 1}},
       {"s", 2, 1},
       "session spend cap reached ($2.00 used of $4.00)"},
      {"session dollars exactly at cap",
       "phi",
       dollarPerToken({.DailyUSD = 0, .SessionUSD = 4}),
       {{"s", 1, 1}},
       {"s", 1, 1},
       ""},
      {"daily cap checked before session cap",
       "phi",
       {.DailyTokens = 100, .SessionTokens = 10},
       {{"s", 90, 0}},
       {"s", 20, 0},
       "daily token cap reached (90 used of 100)"},
      {"another session's spend does not count",
       "phi",
       {.SessionTokens = 1000},
       {{"s", 990, 0}, {"t", 1, 0}},
       {"t", 500, 0},
       ""},
      {"first call of a session is not held to session caps",
       "claude-opus",
       {.DailyUSD = 0, .SessionUSD = 0.01, .SessionTokens = 10},
       {{"other", 5, 0}},
       {"new", 5000, 1024},
       ""},
      {"caps of zero are off",
       "claude-opus",
       {.DailyUSD = 0},
       {{"s", 1'000'000, 1'000'000}},
       {"s", 1'000'000, 1'000'000},
       ""},
      {"unpriced model is never refused on dollars",
       "phi",
       {.DailyUSD = 0.0001, .SessionUSD = 0.0001},
       {{"s", 1'000'000, 1'000'000}},
       {"s", 1'000'000, 1'000'000},
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so totals saved by one case are not loaded by the next.
    TempDir dir;
    auto ledger = ledgerFor(dir.path(), c.model, c.limits, clock_);
    for (const Call& r : c.recorded) ledger->Record(r.session, r.input, r.output);
    const Allowance got = ledger->Allow(c.ask.session, c.ask.input, c.ask.output);
    // An empty expected reason means the call must be allowed, and then the reason must be empty
    // too.
    EXPECT_EQ(got.allowed, c.want_reason.empty());
    EXPECT_EQ(got.reason, c.want_reason);
  }
}

TEST_F(LedgerTest, SessionCapsApplyFromTheSecondCall) {
  // No daily cap is hit here: the default $5 cap does not apply because this model has no price.
  auto ledger = make("phi", {.SessionTokens = 1000});
  // Far over the cap, but nothing has been spent in this session yet.
  EXPECT_TRUE(ledger->Allow("s", 5000, 1024).allowed);
  ledger->Record("s", 1200, 300);
  const Allowance second = ledger->Allow("s", 1, 0);
  EXPECT_FALSE(second.allowed);
  // 1200 + 300 recorded is 1500 tokens, shown as "1.5k" against the 1k cap.
  EXPECT_EQ(second.reason, "session token cap reached (1.5k used of 1k)");
}

TEST_F(LedgerTest, MeterShowsTurnAndDayFigures) {
  auto ledger =
      make("claude-sonnet-4", {.DailyUSD = 5, .DailyTokens = 1'000'000, .ShowMeter = true});
  ledger->Record("cli:local", 1200, 300);
  // At 3 and 15 dollars per million tokens, 1200 input and 300 output cost 0.0036 + 0.0045 =
  // $0.0081; the day's dollars are shown to two places, so $0.01.
  const std::string want = "— 1.5k tok · $0.0081 · today 1.5k tok/1M · $0.01/$5.00";
  EXPECT_EQ(ledger->Meter("cli:local", 1200, 300), want);
  // The turn figures come from the arguments and the day figures from the shared totals, so the
  // session name does not change the line.
  EXPECT_EQ(ledger->Meter("telegram:42", 1200, 300), want);
}

TEST_F(LedgerTest, MeterLeavesOutDollarsWithoutAPriceAndCapsThatAreOff) {
  auto unpriced = make("phi-4", {.DailyUSD = 5, .ShowMeter = true});
  unpriced->Record("s", 1200, 300);
  // Without a price the dollar parts vanish even though a $5 cap is set; with no token cap
  // configured, the day's tokens have no "/cap" suffix.
  EXPECT_EQ(unpriced->Meter("s", 1200, 300), "— 1.5k tok · today 1.5k tok");

  TempDir other;
  auto priced = ledgerFor(other.path(), "gpt-4o", {.DailyUSD = 0, .ShowMeter = true}, clock_);
  priced->Record("s", 1000, 0);
  // With DailyUSD 0 the day's dollars are shown without a cap; 1000 input tokens of this model
  // cost $0.0025.
  EXPECT_EQ(priced->Meter("s", 1000, 0), "— 1k tok · $0.0025 · today 1k tok · $0.00");
}

TEST_F(LedgerTest, MeterIsEmptyWhenSwitchedOff) {
  auto ledger = make("claude-sonnet-4", {.DailyUSD = 5, .ShowMeter = false});
  ledger->Record("s", 10, 10);
  EXPECT_EQ(ledger->Meter("s", 10, 10), "");
}

TEST_F(LedgerTest, PricesComeFromTheTableOrTheIndependentOverrides) {
  struct Case {
    std::string_view model;
    config::LimitsConfig limits;
    bool priced;
    double cost_of_a_million_each;  // Cost(1e6, 1e6)
  };
  // Lookup ignores case and tolerates a suffix after a known name; each override replaces only its
  // own side, so an unpriced model given one price costs nothing on the other side, e.g. input 2
  // alone gives 2 for a million each.
  const Case kCases[] = {
      {"CLAUDE-SONNET-4", {}, true, 3 + 15},
      {"gpt-4o-mini-2024", {}, true, 0.15 + 0.6},
      {"phi-4", {}, false, 0},
      {"phi-4", {.InputUSDPerMTok = 2}, true, 2},
      {"phi-4", {.OutputUSDPerMTok = 7}, true, 7},
      {"claude-sonnet-4", {.InputUSDPerMTok = 1}, true, 1 + 15},
      {"claude-sonnet-4", {.InputUSDPerMTok = 1, .OutputUSDPerMTok = 2}, true, 1 + 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.model);
    TempDir dir;
    auto ledger = ledgerFor(dir.path(), c.model, c.limits, clock_);
    EXPECT_EQ(ledger->Priced(), c.priced);
    // Cost of a million tokens each way is the input price plus the output price.
    EXPECT_NEAR(ledger->Cost(1'000'000, 1'000'000), c.cost_of_a_million_each, 1e-9);
    EXPECT_EQ(ledger->Status().priced, c.priced);
  }
}

TEST_F(LedgerTest, RecordOfAnUnpricedModelAddsNoDollars) {
  auto ledger = make("phi-4", {});
  ledger->Record("s", 1000, 500);
  const DayStatus st = ledger->Status();
  EXPECT_EQ(st.tokens, 1500);
  EXPECT_EQ(st.usd, 0);
  EXPECT_FALSE(st.priced);
  ledger.reset();
  // Destroying the ledger writes ledger.json whole, so the file is read only after the reset.
  EXPECT_EQ(readLedgerFile()["usd"], 0);
}

TEST_F(LedgerTest, RecordWritesTodaysTotalsWithMode0600) {
  auto ledger = make("claude-sonnet-4", {});
  ledger->Record("s", 1200, 300);
  // Each journal line holds the day's running totals, not the call's own counts: 1200 + 300 gives
  // 1500, then adding 100 gives 1600.
  ledger->Record("t", 100, 0);
  // Each Record saves the day's whole totals as one journal line in the
  // file's own format.
  const std::vector<std::string> lines = journalLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(R"({"day":"2026-12-15","tokens":1500,"usd":)")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"day":"2026-12-15","tokens":1600,"usd":)")) << lines[1];
  EXPECT_EQ(testing::fileMode(dir_.file("ledger.json.journal")), 0600u);
  const double usd = ledger->Status().usd;
  // The dollars written to the journal parse back to exactly the value held in memory.
  EXPECT_EQ(parseJson(lines[1]).value()["usd"].get<double>(), usd);

  // A ledger that goes writes ledger.json whole and removes the journal.
  ledger.reset();
  auto text = readFile(dir_.file("ledger.json"));
  ASSERT_TRUE(text.has_value());
  // Exactly three keys in a fixed order; the dollars read back to the same value.
  EXPECT_TRUE(text->starts_with(R"({"day":"2026-12-15","tokens":1600,"usd":)")) << *text;
  EXPECT_EQ(parseJson(*text).value()["usd"].get<double>(), usd);
  EXPECT_EQ(testing::fileMode(dir_.file("ledger.json")), 0600u);
  // The lock file sits beside the ledger with the same restricted mode.
  EXPECT_EQ(testing::fileMode(dir_.file("ledger.json.lock")), 0600u);
  // Nothing but the ledger and its lock: no temporary file is left behind.
  EXPECT_EQ(listDirectory(dir_.path()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"ledger.json", "ledger.json.lock"}));
}

TEST_F(LedgerTest, ANewLedgerContinuesFromTodaysFile) {
  make("claude-sonnet-4", {})->Record("s", 1200, 300);
  auto restarted = make("claude-sonnet-4", {.DailyTokens = 2000});
  const DayStatus st = restarted->Status();
  EXPECT_EQ(st.tokens, 1500);
  EXPECT_NEAR(st.usd, 0.0081, 1e-12);
  // The restarted ledger loaded 1500 tokens, so asking 501 more makes 2001, one over the 2000 cap.
  EXPECT_EQ(restarted->Allow("s", 501, 0).reason, "daily token cap reached (1.5k used of 2k)");
  // Session totals are not carried over: this is the session's first call.
  auto with_session_cap = make("claude-sonnet-4", {.SessionTokens = 10});
  EXPECT_TRUE(with_session_cap->Allow("s", 100, 0).allowed);
}

TEST_F(LedgerTest, YesterdaysFileIsIgnoredThenReplaced) {
  // Another day's totals, which the ledger must neither load nor keep.
  dir_.write("ledger.json", R"({"day":"2026-12-14","tokens":5000,"usd":1.5})");
  auto ledger = make("phi", {.DailyTokens = 5000});
  EXPECT_EQ(ledger->Status().tokens, 0);
  // Yesterday's 5000 is not counted, so 0 + 5000 lands exactly on the 5000 cap and is allowed.
  EXPECT_TRUE(ledger->Allow("s", 5000, 0).allowed);
  ledger->Record("s", 10, 5);
  EXPECT_EQ(savedTokens(), 15);
  ledger.reset();
  const Json file = readLedgerFile();
  EXPECT_EQ(file["day"], "2026-12-15");
  EXPECT_EQ(file["tokens"], 15);
}

// The one warning line a ledger logs when today's file cannot be used.
void expectOneWarningNaming(const std::string& err, const std::string& path) {
  // Exactly one line: a date and time stamp, the program name, a message and a newline.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d zelko: [^\n]+\n)")))
      << err;
  EXPECT_NE(err.find(path), std::string::npos) << err;
}

// A file that cannot be used leaves today at zero, as if nothing had been
// spent, but never silently: that reset lifts the day's caps.
TEST_F(LedgerTest, UnreadableOrMalformedFilesStartTheDayAtZeroWithAWarning) {
  // Empty text, text that is not JSON, JSON that is not an object, wrong value types, a missing
  // day, trailing text, negative totals and a number too large for a double.
  const std::string_view kContents[] = {
      "",
      "not json",
      "[1,2,3]",
      "null",
      R"({"day":"2026-12-15","tokens":"many","usd":1})",
      R"({"day":"2026-12-15","tokens":10,"usd":"1"})",
      R"({"tokens":10,"usd":1})",
      R"({"day":"2026-12-15","tokens":10,"usd":1} trailing)",
      R"({"day":"2026-12-15","tokens":-10,"usd":1})",
      R"({"day":"2026-12-15","tokens":10,"usd":-0.5})",
      R"({"day":"2026-12-15","tokens":10,"usd":1e999})",
  };
  for (std::string_view content : kContents) {
    SCOPED_TRACE(content);
    TempDir dir;
    dir.write("ledger.json", std::string(content));
    // Sentinels that Status must overwrite; -1 can never be a valid total.
    int64_t tokens = -1;
    double usd = -1;
    // The ledger is built inside the capture because the warning is logged while it loads the
    // file.
    const std::string err = testing::captureStderr([&] {
      const DayStatus st = ledgerFor(dir.path(), "claude-opus", {}, clock_)->Status();
      tokens = st.tokens;
      usd = st.usd;
    });
    EXPECT_EQ(tokens, 0);
    EXPECT_EQ(usd, 0);
    expectOneWarningNaming(err, dir.file("ledger.json"));
  }
}

// One damaged file beside a good one: today's totals come from the good one,
// and the damage is still reported, once.
TEST_F(LedgerTest, ADamagedFileBesideAGoodOneIsReportedAndTheGoodOneCounts) {
  struct Case {
    std::string name;
    std::string ledger, journal;
    std::string damaged;
  };
  // In each case the undamaged file holds 42 tokens for today; the message must name the damaged
  // file, not the good one.
  const Case kCases[] = {
      {"damaged ledger.json", "not json", R"({"day":"2026-12-15","tokens":42,"usd":0})" "\n",
       "ledger.json"},
      {"damaged journal", R"({"day":"2026-12-15","tokens":42,"usd":0})", "[]\n",
       "ledger.json.journal"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("ledger.json", c.ledger);
    dir.write("ledger.json.journal", c.journal);
    int64_t tokens = -1;
    const std::string err = testing::captureStderr(
        [&] { tokens = ledgerFor(dir.path(), "claude-opus", {}, clock_)->Status().tokens; });
    EXPECT_EQ(tokens, 42);
    expectOneWarningNaming(err, dir.file(c.damaged));
    EXPECT_NE(err.find("today's totals taken from the rest"), std::string::npos) << err;
  }
}

// A data directory written before the journal existed holds ledger.json
// alone: the day continues from it, and ledger.json keeps its format.
TEST_F(LedgerTest, ALedgerFileWithoutAJournalIsContinuedInPlace) {
  dir_.write("ledger.json", R"({"day":"2026-12-15","tokens":1500,"usd":0.25})");
  // Pricing phi's output at a dollar per token makes 2 output tokens add exactly $2, so the
  // journal shows 1500 + 2 tokens and 0.25 + 2 = 2.25 dollars.
  auto ledger = make("phi", {.OutputUSDPerMTok = 1'000'000});
  ledger->Record("s", 0, 2);
  EXPECT_EQ(journalLines(), std::vector<std::string>{R"({"day":"2026-12-15","tokens":1502,"usd":2.25})"});
  EXPECT_EQ(savedTokens(), 1502);
  ledger.reset();
  // Byte for byte: three keys in order with no spaces, and the journal is gone after the fold.
  EXPECT_EQ(dir_.read("ledger.json"), R"({"day":"2026-12-15","tokens":1502,"usd":2.25})");
  EXPECT_FALSE(pathExists(dir_.file("ledger.json.journal")));
}

// A ledger that saved nothing (`zelko budget`'s) leaves the files alone when
// it goes, whatever they hold.
TEST_F(LedgerTest, ALedgerThatOnlyReadWritesNothingWhenItGoes) {
  const std::string journal = R"({"day":"2026-12-15","tokens":9,"usd":0})" "\n";
  dir_.write("ledger.json.journal", journal);
  {
    auto ledger = make("phi", {.DailyTokens = 100});
    // 9 loaded plus 10 + 10 asked is 29, well under 100; Allow and Status do not save anything.
    EXPECT_TRUE(ledger->Allow("s", 10, 10).allowed);
    EXPECT_EQ(ledger->Status().tokens, 9);
  }
  EXPECT_EQ(dir_.read("ledger.json.journal"), journal);
  // Not even the lock file is created by a ledger that only reads.
  EXPECT_EQ(listDirectory(dir_.path()).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"ledger.json.journal"});
}

// Saves go to the journal until it is full; then ledger.json takes the day
// whole and the journal starts again, with no spend lost on the way.
TEST_F(LedgerTest, ManyRecordsKeepTheJournalSmallAndLoseNothing) {
  auto ledger = make("phi", {});
  int compactions = 0;
  bool had_journal = false;
  // A journal that existed after one Record and is gone after the next counts as one compaction
  // into ledger.json.
  for (int i = 1; i <= 500; ++i) {
    ledger->Record("s", 3, 4);
    const bool has_journal = pathExists(dir_.file("ledger.json.journal"));
    if (had_journal && !has_journal) ++compactions;
    had_journal = has_journal;
    if (has_journal) {
      // The journal may pass the compaction size by up to one line before it is folded; 100 bytes
      // covers one totals line.
      ASSERT_LE(statPath(dir_.file("ledger.json.journal"))->st_size, kJournalCompactBytes + 100);
    }
  }
  EXPECT_GE(compactions, 2);
  // 500 calls of 3 + 4 tokens each must all survive the compactions: 3500.
  EXPECT_EQ(savedTokens(), 500 * 7);
  EXPECT_EQ(readLedgerFile()["day"], "2026-12-15");
}

TEST_F(LedgerTest, ALedgerThatIsNotARegularFileStartsTheDayAtZeroWithoutHanging) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
  };
  const Case kCases[] = {
      {"a directory", [](const std::string& p) { ASSERT_TRUE(mkdirAll(p)); }},
      // Opening a FIFO for reading would block until a writer came.
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"unreadable", [](const std::string& p) {
         // Following this link loops back to itself, so opening it fails.
         ASSERT_EQ(::symlink("ledger.json", p.c_str()), 0);  // a link to itself
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir.file("ledger.json"));
    int64_t tokens = -1;
    const std::string err = testing::captureStderr(
        [&] { tokens = ledgerFor(dir.path(), "claude-opus", {}, clock_)->Status().tokens; });
    EXPECT_EQ(tokens, 0);
    // Each kind of non-regular file gets the same single warning naming ledger.json.
    expectOneWarningNaming(err, dir.file("ledger.json"));
  }
}

TEST_F(LedgerTest, NoWarningForAMissingFileOrAnotherDaysFile) {
  const std::string err = testing::captureStderr([&] {
    EXPECT_EQ(make("claude-opus", {})->Status().tokens, 0);
    // Yesterday's totals are not today's, whatever they hold.
    dir_.write("ledger.json", R"({"day":"2026-12-14","tokens":-5,"usd":1})");
    EXPECT_EQ(make("claude-opus", {})->Status().tokens, 0);
  });
  EXPECT_EQ(err, "");
}

// Prices large enough to make the day's dollars infinite: the total stays the
// largest finite amount, is written as a number and read back after a
// restart, so the dollar cap still holds.
TEST_F(LedgerTest, DollarsSaturateInsteadOfBecomingInfinite) {
  // A thousand million tokens at 1e308 dollars per million overflows a double; Cost returns
  // kMaxUSD instead of infinity.
  const config::LimitsConfig huge{.DailyUSD = 5, .InputUSDPerMTok = 1e308, .OutputUSDPerMTok = 1e308};
  auto ledger = make("phi", huge);
  EXPECT_EQ(ledger->Cost(1'000'000'000, 1'000'000'000), kMaxUSD);
  ledger->Record("s", 1'000'000'000, 1'000'000'000);
  ledger->Record("s", 1'000'000'000, 0);
  EXPECT_EQ(ledger->Status().usd, kMaxUSD);
  auto journal = readFile(dir_.file("ledger.json.journal"));
  ASSERT_TRUE(journal.has_value());
  // No "null" in the journal means the capped dollar total was written as a number.
  EXPECT_EQ(journal->find("null"), std::string::npos) << *journal;

  auto restarted = make("phi", huge);
  EXPECT_EQ(restarted->Status().usd, kMaxUSD);
  // The capped total is shown with two decimals in the refusal, the same way any dollar figure is.
  EXPECT_EQ(restarted->Allow("t", 1, 0).reason,
            fmt::format("daily spend cap reached (${:.2f} used of $5.00)", kMaxUSD));

  // The same once the journal is folded into ledger.json.
  ledger.reset();
  restarted.reset();
  auto text = readFile(dir_.file("ledger.json"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("null"), std::string::npos) << *text;
  EXPECT_EQ(make("phi", huge)->Status().usd, kMaxUSD);
}

TEST_F(LedgerTest, TokenTotalsSaturateAndNegativeCountsAddNothing) {
  constexpr int64_t kHuge = 9'000'000'000'000'000'000;
  auto ledger = make("claude-opus", {.DailyTokens = 1000, .SessionTokens = 1000});
  // Negative counts are treated as adding nothing, so the total stays 0 instead of going below.
  ledger->Record("s", -9'000'000'000'000, -50);
  EXPECT_EQ(ledger->Status().tokens, 0);
  ledger->Record("s", kHuge, kHuge);
  ledger->Record("s", kHuge, 0);
  // Two calls of 9e18 + 9e18 would overflow int64; the total stops at INT64_MAX.
  EXPECT_EQ(ledger->Status().tokens, INT64_MAX);
  EXPECT_EQ(savedTokens(), INT64_MAX);
  // Neither a day nor a session at the top wraps round under a cap.
  EXPECT_EQ(ledger->Allow("s", kHuge, kHuge).reason,
            "daily token cap reached (9223372036854.8M used of 1k)");
  // Session t has spent nothing and asks for negative counts, yet the day at the top still refuses
  // it.
  EXPECT_EQ(ledger->Allow("t", -kHuge, -kHuge).reason,
            "daily token cap reached (9223372036854.8M used of 1k)");
  // The em dash is three bytes in UTF-8, so 24 bytes cover the dash, a space, the sixteen
  // characters of "9223372036854.8M" and " tok".
  EXPECT_EQ(ledger->Meter("s", kHuge, kHuge).substr(0, 24), "— 9223372036854.8M tok");

  auto restarted = make("claude-opus", {.DailyTokens = 1000});
  EXPECT_EQ(restarted->Status().tokens, INT64_MAX);
  EXPECT_FALSE(restarted->Allow("s", 1, 0).allowed);
}

TEST_F(LedgerTest, TokenTotalsSaturateInsteadOfWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The file starts ten tokens below the top, so any further spend must stop there rather than
  // wrap negative.
  dir_.write("ledger.json", fmt::format(R"({{"day":"2026-12-15","tokens":{},"usd":1}})", kMax - 10));
  auto ledger = make("phi", {.DailyUSD = 0, .DailyTokens = 100});
  EXPECT_FALSE(ledger->Allow("s", kMax, kMax).allowed);
  ledger->Record("s", 1000, 200);
  ledger->Record("s", kMax, kMax);
  EXPECT_EQ(ledger->Status().tokens, kMax);
  EXPECT_EQ(savedTokens(), kMax);
  EXPECT_FALSE(ledger->Allow("s", kMax, 1).allowed);

  // Read back whole on the next start, not thrown away as a negative total,
  // from the journal and from ledger.json.
  testing::CaptureStderr err;
  EXPECT_EQ(make("phi", {.DailyUSD = 0})->Status().tokens, kMax);
  ledger.reset();
  EXPECT_EQ(readLedgerFile().at("tokens"), kMax);
  EXPECT_EQ(make("phi", {.DailyUSD = 0})->Status().tokens, kMax);
  EXPECT_EQ(err.text(), "");
}

TEST_F(LedgerTest, KeysOfTheFileMatchWithoutRegardToCase) {
  // Key names are matched without regard to case; "usd" is lower case here only to mix the forms.
  dir_.write("ledger.json", R"({"Day":"2026-12-15","TOKENS":42,"usd":0.5})");
  const DayStatus st = make("claude-opus", {})->Status();
  EXPECT_EQ(st.tokens, 42);
  EXPECT_EQ(st.usd, 0.5);
}

TEST_F(LedgerTest, AFailedWriteKeepsTheTotalsInMemory) {
  TempDir dir;
  // The data directory does not exist, so ledger.json cannot be written.
  auto ledger = ledgerFor(dir.file("missing"), "claude-opus", {.DailyTokens = 100}, clock_);
  ledger->Record("s", 60, 0);
  EXPECT_EQ(ledger->Status().tokens, 60);
  // 60 held in memory plus 41 asked is 101, over the cap of 100.
  EXPECT_FALSE(ledger->Allow("s", 41, 0).allowed);
  // Recording does not create the data directory.
  EXPECT_FALSE(pathExists(dir.file("missing")));
}

TEST_F(LedgerTest, MidnightResetsTheDayButNotTheSessions) {
  clock_.set("2026-12-15T23:59:30Z");
  auto ledger = make("phi", {.DailyTokens = 1000, .SessionTokens = 1500});
  ledger->Record("s", 900, 0);
  // 900 recorded plus 200 asked is 1100, over the daily cap of 1000.
  EXPECT_EQ(ledger->Allow("s", 200, 0).reason, "daily token cap reached (900 used of 1k)");

  clock_.set("2026-12-16T00:00:10Z");
  EXPECT_TRUE(ledger->Allow("s", 200, 0).allowed);
  // After midnight the day is at 0 but session s still holds 900, and 900 + 700 = 1600 passes the
  // session cap of 1500.
  EXPECT_EQ(ledger->Allow("s", 700, 0).reason, "session token cap reached (900 used of 1.5k)");
  EXPECT_EQ(ledger->Status().tokens, 0);
  ledger->Record("s", 100, 0);
  EXPECT_EQ(savedTokens(), 100);
  ledger.reset();
  const Json file = readLedgerFile();
  EXPECT_EQ(file["day"], "2026-12-16");
  EXPECT_EQ(file["tokens"], 100);
}

TEST_F(LedgerTest, StatusRollsOverButMeterDoesNot) {
  auto ledger = make("phi", {.ShowMeter = true});
  ledger->Record("s", 2000, 0);
  clock_.set("2026-12-16T08:00:00Z");
  // Meter still shows the old day's 2000 until something rolls the day over.
  EXPECT_EQ(ledger->Meter("s", 0, 0), "— 0 tok · today 2k tok");
  EXPECT_EQ(ledger->Status().tokens, 0);
  // Status moved the ledger to the new day, so the meter now shows the new day's zero.
  EXPECT_EQ(ledger->Meter("s", 0, 0), "— 0 tok · today 0 tok");
}

TEST_F(LedgerTest, StatusReportsTheLimits) {
  const config::LimitsConfig limits{.DailyUSD = 2.5,
                      .DailyTokens = 7,
                      .SessionUSD = 1,
                      .SessionTokens = 3,
                      .ShowMeter = true,
                      .InputUSDPerMTok = 4,
                      .OutputUSDPerMTok = 5};
  // Status carries back every limits field as configured, with nothing recorded.
  const DayStatus st = make("phi", limits)->Status();
  EXPECT_EQ(st.limits.DailyUSD, 2.5);
  EXPECT_EQ(st.limits.DailyTokens, 7);
  EXPECT_EQ(st.limits.SessionUSD, 1);
  EXPECT_EQ(st.limits.SessionTokens, 3);
  EXPECT_TRUE(st.limits.ShowMeter);
  EXPECT_EQ(st.limits.InputUSDPerMTok, 4);
  EXPECT_EQ(st.limits.OutputUSDPerMTok, 5);
}

TEST_F(LedgerTest, ConcurrentRecordsAreAllCounted) {
  auto ledger = make("claude-sonnet-4", {});
  constexpr int kThreads = 4, kCalls = 25;
  {
    // The jthreads join when this block ends, so all 100 calls are done before the totals are
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string session = "s" + std::to_string(t);
        for (int i = 0; i < kCalls; ++i) ledger->Record(session, 10, 1);
      });
    }
  }
  // 4 threads times 25 calls times 10 + 1 tokens is 1100, in memory, on disk and after the final
  // fold.
  EXPECT_EQ(ledger->Status().tokens, kThreads * kCalls * 11);
  EXPECT_EQ(savedTokens(), kThreads * kCalls * 11);
  ledger.reset();
  EXPECT_EQ(readLedgerFile()["tokens"], kThreads * kCalls * 11);
}

// Ledgers of one data directory in different processes (a chat beside the
// bot). Each ledger here has a file descriptor of its own for the lock and its
// own totals in memory, as a process would.
TEST_F(LedgerTest, LedgersSharingADataDirectoryAddUpTheirSpend) {
  auto chat = make("claude-sonnet-4", {.DailyTokens = 1000});
  auto bot = make("claude-sonnet-4", {.DailyTokens = 1000});
  chat->Record("cli:local", 300, 100);
  bot->Record("telegram:7", 200, 40);
  // 300 + 100 + 200 + 40 = 640 tokens saved by the two ledgers together.
  EXPECT_EQ(savedTokens(), 640);
  // Each sees the other's spend, in its figures and at its caps.
  EXPECT_EQ(chat->Status().tokens, 640);
  // The chat has recorded only 400 itself, but 640 seen plus 400 asked is 1040, over the 1000 cap.
  EXPECT_EQ(chat->Allow("cli:local", 300, 100).reason, "daily token cap reached (640 used of 1k)");
  chat->Record("cli:local", 10, 0);
  EXPECT_EQ(bot->Status().tokens, 650);
  EXPECT_THAT(bot->Meter("telegram:7", 0, 0), ::testing::HasSubstr("today 650 tok/1k"));
}

TEST_F(LedgerTest, ConcurrentRecordsOfSeveralLedgersAreAllCounted) {
  constexpr int kLedgers = 4, kCalls = 25;
  std::vector<std::unique_ptr<Ledger>> ledgers;
  // Four ledgers on one directory, each driven by one thread, stand for four processes writing at
  // once.
  for (int i = 0; i < kLedgers; ++i) ledgers.push_back(make("claude-sonnet-4", {}));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kLedgers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) ledgers[t]->Record("s", 10, 1);
      });
    }
  }
  EXPECT_EQ(savedTokens(), kLedgers * kCalls * 11);
  ledgers.clear();
  EXPECT_EQ(readLedgerFile()["tokens"], kLedgers * kCalls * 11);
  // The total must also load correctly in a new ledger after all four have folded the journal.
  EXPECT_EQ(make("claude-sonnet-4", {})->Status().tokens, kLedgers * kCalls * 11);
}

// Spend that could not be written is neither lost nor counted twice when
// another process wrote the file meanwhile.
TEST_F(LedgerTest, SpendThatCouldNotBeWrittenIsAddedAtTheNextWrite) {
  auto chat = make("claude-sonnet-4", {});
  auto bot = make("claude-sonnet-4", {});
  chat->Record("cli:local", 5, 0);
  // A file size limit of zero makes the second save fail; the ledger keeps those 60 tokens as
  // unsaved spend.
  ASSERT_TRUE(testing::withFileSizeLimit(0, [&] { chat->Record("cli:local", 60, 0); }));
  EXPECT_EQ(savedTokens(), 5);
  bot->Record("telegram:7", 40, 0);
  EXPECT_EQ(savedTokens(), 45);
  chat->Record("cli:local", 1, 0);
  // The chat's next save adds its unsaved 60 and the new 1 to the 45 now on disk: 45 + 60 + 1 =
  // 106, neither dropping its spend nor overwriting the bot's.
  EXPECT_EQ(savedTokens(), 106);
  EXPECT_EQ(bot->Status().tokens, 106);
}

TEST(NewLedgerTest, UsesTheSelectedProvidersModelAndTheLimitsSection) {
  TempDir dir;
  FakeClock clock("2026-12-15T10:00:00Z");
  config::Config cfg;
  cfg.DataDir = dir.path();
  cfg.Anthropic.Model = "claude-opus-4";  // 15 / 75
  cfg.OpenAI.Model = "qwen3:8b";          // 0.3 / 0.9
  cfg.Limits = {.DailyUSD = 1,
                .DailyTokens = 2,
                .SessionUSD = 3,
                .SessionTokens = 4,
                .ShowMeter = false,
                .InputUSDPerMTok = 0,
                .OutputUSDPerMTok = 0};

  cfg.Provider = "anthropic";
  // The Anthropic model's table prices give 15 + 75 = 90 for a million tokens each way.
  EXPECT_NEAR(Ledger::New(cfg, clock)->Cost(1'000'000, 1'000'000), 90, 1e-9);
  cfg.Provider = "openai-compat";
  auto ledger = Ledger::New(cfg, clock);
  // Switching the provider prices the OpenAI-compatible model instead: 0.3 + 0.9 = 1.2; the zero
  // overrides leave the table prices in place.
  EXPECT_NEAR(ledger->Cost(1'000'000, 1'000'000), 1.2, 1e-9);
  // The ledger's file is ledger.json directly under the data directory.
  EXPECT_EQ(ledger->path(), dir.file("ledger.json"));
  const DayStatus st = ledger->Status();
  EXPECT_EQ(st.limits.DailyUSD, 1);
  EXPECT_EQ(st.limits.DailyTokens, 2);
  EXPECT_EQ(st.limits.SessionUSD, 3);
  EXPECT_EQ(st.limits.SessionTokens, 4);
  EXPECT_FALSE(st.limits.ShowMeter);
}

}  // namespace
}  // namespace zelko::budget
