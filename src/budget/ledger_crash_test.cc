// Crash safety of the spend ledger: spend that Record has acknowledged is
// never lost, whenever the process dies. Two ways of killing a child that
// records: at random moments, many times over, with the child reporting each
// charge before it starts and after Record returned; and at every system
// call of a Record that compacts the journal into ledger.json, one kill per
// call, stepping the child under ptrace, so that each step of compaction is
// cut off once. After every kill a new ledger must load exactly the
// acknowledged spend, plus at most the one charge that was in flight.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "budget/ledger.h"
#include "budget/ledger_files.h"
#include "config/config.h"
#include "testing/crash_reports.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zelko::budget {
namespace {

using testing::FakeClock;
using testing::TempDir;

constexpr int kRounds = 200;
constexpr std::string_view kToday = "2026-12-15";

config::Config configFor(const std::string& dir) {
  config::Config cfg;
  cfg.DataDir = dir;
  cfg.Provider = "anthropic";
  cfg.Anthropic.Model = "phi";  // unpriced: the tokens are the whole story
  cfg.Limits = {.DailyUSD = 0};
  return cfg;
}

// The child's whole life: charge random amounts until killed. "B n" before
// Record of n starts, "R n" after it returned.
[[noreturn]] void recordForever(const std::string& dir, const Clock& clock, unsigned seed,
                                int out) {
  auto ledger = Ledger::New(configFor(dir), clock);
  std::mt19937 rng(seed);
  for (;;) {
    const int64_t n = 1 + static_cast<int64_t>(rng() % 1000);
    testing::writeReport(out, 'B', n);
    ledger->Record("s", n, 0);
    testing::writeReport(out, 'R', n);
  }
}

// What the parent learnt from one child's reports.
struct Round {
  int64_t acknowledged = 0;  // the sum of every "R"
  int64_t in_flight = 0;     // a "B" not followed by its "R"
  int records = 0;

  void on(char what, int64_t n) {
    if (what == 'B') in_flight = n;
    if (what == 'R') {
      acknowledged += n;
      in_flight = 0;
      ++records;
    }
  }
};

// Today's tokens as a process starting now loads them.
int64_t loadedTokens(const std::string& dir, const Clock& clock) {
  return Ledger::New(configFor(dir), clock)->Status().tokens;
}

TEST(LedgerCrashTest, NoAcknowledgedSpendIsLostWhereverAKillLands) {
  TempDir dir(testing::memoryBackedTempParent());
  FakeClock clock{"2026-12-15T10:00:00Z"};
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::cout << "[ seed     ] " << seed << "\n";
  std::mt19937 rng(seed);
  int64_t saved = 0;
  int64_t acknowledged = 0, in_flight_landed = 0, just_compacted = 0;

  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE(fmt::format("round {}", r));
    Round round;
    testing::ReportReader reader([&](char what, int64_t n) { round.on(what, n); });
    // Up to five journals' worth, so kills fall before, in and after compactions.
    const int records = static_cast<int>(rng() % 300);
    const testing::KilledChild child = testing::runUntilKilled(
        reader,
        [&](int out) { recordForever(dir.path(), clock, seed + static_cast<unsigned>(r), out); },
        [&] { return round.records >= records; });
    ASSERT_TRUE(child.reported) << "the child reported too little";
    ASSERT_TRUE(child.killed) << "child status " << child.status;

    if (!pathExists(dir.file("ledger.json.journal"))) ++just_compacted;
    const int64_t loaded = loadedTokens(dir.path(), clock);
    const int64_t want = saved + round.acknowledged;
    // Exactly what was acknowledged, or that and the charge the kill cut
    // into (which may have reached the disk): never less, never a charge
    // counted twice.
    if (loaded != want) {
      ASSERT_NE(round.in_flight, 0) << "loaded " << loaded << ", acknowledged " << want;
      ASSERT_EQ(loaded, want + round.in_flight);
      ++in_flight_landed;
    }
    acknowledged += round.acknowledged;
    saved = loaded;
  }
  std::cout << "[ crash    ] " << kRounds << " kills, " << acknowledged
            << " tokens acknowledged, " << in_flight_landed
            << " charges in flight found saved, " << just_compacted
            << " kills right after a compaction\n";
}

// Stepping a child through one Record that finds the journal full, which
// compacts it: the day's state before, the charge, and what each kill may
// leave.
constexpr int64_t kBefore = 5000;
constexpr int64_t kCharge = 7;

// ledger.json a day's worth behind a journal that has reached the size at
// which the next save compacts, its last line at kBefore.
void writeFullJournal(const TempDir& dir) {
  dir.write("ledger.json", fmt::format(R"({{"day":"{}","tokens":1000,"usd":0}})", kToday));
  std::string journal;
  for (int64_t t = kBefore - 200; static_cast<off_t>(journal.size()) < kJournalCompactBytes;) {
    journal += fmt::format(R"({{"day":"{}","tokens":{},"usd":0}})" "\n", kToday, ++t);
  }
  journal += fmt::format(R"({{"day":"{}","tokens":{},"usd":0}})" "\n", kToday, kBefore);
  dir.write("ledger.json.journal", journal);
}

// The child: traced from just before the Record; "R" on `out` once it
// returned. Exit 2: ptrace refused.
[[noreturn]] void compactUnderTrace(const std::string& dir, const Clock& clock, int out) {
  auto ledger = Ledger::New(configFor(dir), clock);
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
  ::raise(SIGSTOP);
  ledger->Record("s", kCharge, 0);
  if (::write(out, "R", 1) != 1) ::_exit(5);
  ::_exit(0);  // without the destructor, which would compact again
}

// Lets the stopped tracee `pid` run until its `kill_at`-th system-call stop
// (entry and exit each count) and kills it there. Returns false when it
// exited first; sets `stops` to the stops seen.
bool killAtStop(pid_t pid, int kill_at, int& stops) {
  int status = 0;
  stops = 0;
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) return false;
    if (::waitpid(pid, &status, 0) != pid) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
    deliver = 0;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // a signal of its own: passed on
      continue;
    }
    if (++stops == kill_at) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return true;
    }
  }
}

TEST(LedgerCrashTest, AKillAtAnyStepOfACompactionLosesNothing) {
  FakeClock clock{"2026-12-15T10:00:00Z"};
  // What the files held after each kill: (journal present, ledger.json's
  // tokens, a temporary file left).
  std::set<std::tuple<bool, int64_t, bool>> states;
  int kills = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE(fmt::format("killed at system-call stop {}", step));
    TempDir dir(testing::memoryBackedTempParent());
    writeFullJournal(dir);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      compactUnderTrace(dir.path(), clock, fds[1]);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
      ::close(fds[0]);
      GTEST_SKIP() << "ptrace is not permitted here";
    }
    ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP) << status;
    ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                       PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL),
              0);
    int stops = 0;
    const bool killed = killAtStop(pid, step, stops);
    if (!killed) ::waitpid(pid, &status, 0);
    char ack = 0;
    const bool acknowledged = ::read(fds[0], &ack, 1) == 1;
    ::close(fds[0]);

    const int64_t loaded = loadedTokens(dir.path(), clock);
    if (acknowledged) {
      EXPECT_EQ(loaded, kBefore + kCharge);
    } else {
      EXPECT_TRUE(loaded == kBefore || loaded == kBefore + kCharge) << loaded;
    }
    bool temporary = false;
    for (const std::string& name : listDirectory(dir.path()).value_or(std::vector<std::string>{})) {
      temporary = temporary || name.ends_with(".tmp");
    }
    const Json ledger_json = parseJson(readFile(dir.file("ledger.json")).value_or("")).value_or(Json());
    states.emplace(pathExists(dir.file("ledger.json.journal")),
                   ledger_json.is_object() ? ledger_json.value("tokens", int64_t{-1}) : -1,
                   temporary);
    // Whatever the kill left, the next charge adds on from there.
    auto next = Ledger::New(configFor(dir.path()), clock);
    next->Record("s", 1, 0);
    EXPECT_EQ(loadedTokens(dir.path(), clock), loaded + 1);
    if (!killed) {
      ASSERT_TRUE(acknowledged) << "the child ended without its charge";
      break;
    }
    ++kills;
    ASSERT_LT(step, 10'000) << "the Record never ended";
  }
  // Every step was cut off once: before ledger.json was replaced (a
  // temporary file written or not), between the rename and the journal's
  // removal, and after.
  EXPECT_TRUE(states.count({true, 1000, false}));
  EXPECT_TRUE(states.count({true, 1000, true}));
  EXPECT_TRUE(states.count({true, kBefore + kCharge, false}));
  EXPECT_TRUE(states.count({false, kBefore + kCharge, false}));
  std::cout << "[ crash    ] " << kills << " kills, one at each system call of a compacting "
            << "Record, " << states.size() << " distinct states of the files\n";
}

}  // namespace
}  // namespace zelko::budget
