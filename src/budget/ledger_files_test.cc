// The ledger's files read and written directly: every state the two files
// can be left in (by this version, by an earlier one that wrote ledger.json
// alone, by a crash, by damage), and how a save behaves when one of them
// cannot be written.

#include "budget/ledger_files.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/file_mode.h"
#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace zelko::budget {
namespace {

using testing::TempDir;

constexpr std::string_view kToday = "2026-12-15";
constexpr std::string_view kYesterday = "2026-12-14";

// One record as both files write it, with its "\n" for a journal line.
std::string record(std::string_view day, int64_t tokens, double usd) {
  return fmt::format(R"({{"day":"{}","tokens":{},"usd":{}}})", day, tokens, usd);
}
std::string line(std::string_view day, int64_t tokens, double usd) {
  return record(day, tokens, usd) + "\n";
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Whether `message` names the file `path`, not merely a path that begins
// like it ("ledger.json" in "ledger.json.journal").
bool namesFile(const std::string& message, const std::string& path) {
  const size_t at = message.find(path);
  if (at == std::string::npos) return false;
  const size_t end = at + path.size();
  return end == message.size() || message[end] == ':' || message[end] == ' ';
}

class LedgerFilesTest : public ::testing::Test {
 protected:
  std::string ledger() const { return dir_.file("ledger.json"); }
  std::string journal() const { return dir_.file("ledger.json.journal"); }
  std::optional<DayTotals> saved(std::string_view day = kToday) const {
    return readSavedDay(ledger(), day).totals;
  }

  TempDir dir_;
};

TEST_F(LedgerFilesTest, ReadsTheNewestTotalsOfTheDayFromEitherFile) {
  std::string long_journal;
  for (int i = 1; i <= 3000; ++i) long_journal += line(kToday, i, i / 100.0);
  struct Case {
    std::string name;
    std::optional<std::string> ledger, journal;  // empty: no such file
    std::optional<DayTotals> want;
    std::string damaged;  // the file a damage report names, "" for none
  };
  const Case kCases[] = {
      {"ledger.json alone, as written before there was a journal", record(kToday, 1500, 0.5),
       std::nullopt, DayTotals{std::string(kToday), 1500, 0.5}, ""},
      {"journal alone: its last line", std::nullopt,
       line(kToday, 100, 1) + line(kToday, 300, 2), DayTotals{std::string(kToday), 300, 2}, ""},
      {"journal ahead of ledger.json", record(kToday, 100, 1),
       line(kToday, 150, 1.5) + line(kToday, 250, 2.5), DayTotals{std::string(kToday), 250, 2.5},
       ""},
      {"ledger.json ahead: a compaction stopped before removing the journal",
       record(kToday, 500, 5), line(kToday, 300, 3) + line(kToday, 400, 4),
       DayTotals{std::string(kToday), 500, 5}, ""},
      {"each figure the larger of the two", record(kToday, 500, 1), line(kToday, 400, 2),
       DayTotals{std::string(kToday), 500, 2}, ""},
      {"an unfinished last line is not a record", std::nullopt,
       line(kToday, 100, 1) + R"({"day":"2026-12-15","tokens":2)",
       DayTotals{std::string(kToday), 100, 1}, ""},
      {"a whole record without its newline was never acknowledged", std::nullopt,
       line(kToday, 100, 1) + record(kToday, 900, 9), DayTotals{std::string(kToday), 100, 1}, ""},
      {"a journal of one unfinished line", record(kToday, 50, 0), R"({"day":"2026-)",
       DayTotals{std::string(kToday), 50, 0}, ""},
      {"an empty journal", record(kToday, 5, 0), "", DayTotals{std::string(kToday), 5, 0}, ""},
      {"yesterday's journal beside today's ledger.json", record(kToday, 70, 0.7),
       line(kYesterday, 999, 9), DayTotals{std::string(kToday), 70, 0.7}, ""},
      {"a save for yesterday that landed after today's", std::nullopt,
       line(kToday, 90, 0.9) + line(kYesterday, 999, 9), DayTotals{std::string(kToday), 90, 0.9},
       ""},
      {"nothing for today in either", record(kYesterday, 5, 0), line(kYesterday, 6, 0),
       std::nullopt, ""},
      {"negative totals of another day are no concern", record(kToday, 3, 0),
       line(kYesterday, -5, 1), DayTotals{std::string(kToday), 3, 0}, ""},
      {"keys in any letter case", std::nullopt, R"({"DAY":"2026-12-15","Tokens":7,"usd":0})" "\n",
       DayTotals{std::string(kToday), 7, 0}, ""},
      {"a journal longer than the part read: its last line", std::nullopt, long_journal,
       DayTotals{std::string(kToday), 3000, 30}, ""},
      {"a damaged last line: the line before it", std::nullopt,
       line(kToday, 90, 0.9) + "garbage\n", DayTotals{std::string(kToday), 90, 0.9},
       "ledger.json.journal"},
      {"negative totals for today: the line before", std::nullopt,
       line(kToday, 90, 0.9) + line(kToday, -5, 1), DayTotals{std::string(kToday), 90, 0.9},
       "ledger.json.journal"},
      {"a journal of garbage", std::nullopt, "x\n[1]\n{}\n", std::nullopt, "ledger.json.journal"},
      {"a damaged ledger.json beside a good journal", "not json", line(kToday, 42, 0.4),
       DayTotals{std::string(kToday), 42, 0.4}, "ledger.json"},
      {"a damaged ledger.json beside a journal of another day", "not json",
       line(kYesterday, 42, 0.4), std::nullopt, "ledger.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.ledger) dir.write("ledger.json", *c.ledger);
    if (c.journal) dir.write("ledger.json.journal", *c.journal);
    const SavedDay got = readSavedDay(dir.file("ledger.json"), kToday);
    EXPECT_EQ(got.totals, c.want);
    if (c.damaged.empty()) {
      EXPECT_TRUE(got.damage.empty()) << got.damage.front().message();
    } else {
      ASSERT_EQ(got.damage.size(), 1u);
      EXPECT_TRUE(namesFile(got.damage[0].message(), dir.file(c.damaged)))
          << got.damage[0].message();
    }
  }
}

TEST_F(LedgerFilesTest, AJournalThatIsNotARegularFileIsDamageAndLedgerJsonStillCounts) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
  };
  const Case kCases[] = {
      {"a directory", [](const std::string& p) { ASSERT_TRUE(mkdirAll(p)); }},
      // Opening a FIFO for reading would block until a writer came.
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      // Not followed, wherever it points.
      {"a symbolic link", [this](const std::string& p) {
         dir_.write("elsewhere", line(kToday, 1'000'000, 0));
         ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("ledger.json", record(kToday, 12, 0.1));
    c.make(dir.file("ledger.json.journal"));
    const SavedDay got = readSavedDay(dir.file("ledger.json"), kToday);
    EXPECT_EQ(got.totals, (DayTotals{std::string(kToday), 12, 0.1}));
    ASSERT_EQ(got.damage.size(), 1u);
    EXPECT_TRUE(namesFile(got.damage[0].message(), dir.file("ledger.json.journal")))
        << got.damage[0].message();
  }
}

TEST_F(LedgerFilesTest, SavesAppendLinesAndLeaveLedgerJsonAlone) {
  dir_.write("ledger.json", record(kToday, 10, 0.1));
  const ino_t before = inodeOf(ledger());
  for (int64_t tokens : {20, 30, 40}) {
    ASSERT_TRUE(saveDay(ledger(), {std::string(kToday), tokens, tokens / 100.0}));
  }
  EXPECT_EQ(dir_.read("ledger.json.journal"),
            line(kToday, 20, 0.2) + line(kToday, 30, 0.3) + line(kToday, 40, 0.4));
  EXPECT_EQ(testing::fileMode(journal()), 0600u);
  EXPECT_EQ(inodeOf(ledger()), before);
  EXPECT_EQ(dir_.read("ledger.json"), record(kToday, 10, 0.1));
  EXPECT_EQ(saved(), (DayTotals{std::string(kToday), 40, 0.4}));
}

TEST_F(LedgerFilesTest, AFullJournalIsFoldedIntoLedgerJsonAndRemoved) {
  int64_t tokens = 0;
  while (true) {
    ++tokens;
    const bool full = pathExists(journal()) && statPath(journal())->st_size >= kJournalCompactBytes;
    ASSERT_TRUE(saveDay(ledger(), {std::string(kToday), tokens, 0}));
    if (full) break;
    ASSERT_LT(tokens, 10'000) << "the journal never filled";
  }
  // The save that found the journal full went to ledger.json instead.
  EXPECT_FALSE(pathExists(journal()));
  EXPECT_EQ(dir_.read("ledger.json"), record(kToday, tokens, 0));
  EXPECT_EQ(testing::fileMode(ledger()), 0600u);
  EXPECT_EQ(saved(), (DayTotals{std::string(kToday), tokens, 0}));
  // No temporary file is left; the next save starts a new journal.
  ASSERT_TRUE(saveDay(ledger(), {std::string(kToday), tokens + 1, 0}));
  EXPECT_EQ(dir_.read("ledger.json.journal"), line(kToday, tokens + 1, 0));
  EXPECT_EQ(listDirectory(dir_.path()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"ledger.json", "ledger.json.journal"}));
}

TEST_F(LedgerFilesTest, CompactionWritesLedgerJsonThenRemovesTheJournal) {
  dir_.write("ledger.json", record(kToday, 10, 0));
  dir_.write("ledger.json.journal", line(kToday, 20, 0));
  ASSERT_TRUE(compactDay(ledger(), {std::string(kToday), 20, 0}));
  EXPECT_EQ(dir_.read("ledger.json"), record(kToday, 20, 0));
  EXPECT_FALSE(pathExists(journal()));
  EXPECT_EQ(listDirectory(dir_.path()).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"ledger.json"});
}

TEST_F(LedgerFilesTest, AnUnfinishedLastLineIsCutOffBeforeTheNextLine) {
  dir_.write("ledger.json.journal", line(kToday, 1, 0) + R"({"day":"2026-12-15","tok)");
  ASSERT_TRUE(saveDay(ledger(), {std::string(kToday), 5, 0}));
  EXPECT_EQ(dir_.read("ledger.json.journal"), line(kToday, 1, 0) + line(kToday, 5, 0));
}

TEST_F(LedgerFilesTest, AJournalThatCannotBeWrittenLeavesTheTotalsInLedgerJson) {
  ASSERT_TRUE(mkdirAll(journal()));
  ASSERT_TRUE(saveDay(ledger(), {std::string(kToday), 8, 0.5}));
  EXPECT_EQ(dir_.read("ledger.json"), record(kToday, 8, 0.5));
  EXPECT_EQ(saved(), (DayTotals{std::string(kToday), 8, 0.5}));
}

TEST_F(LedgerFilesTest, ALedgerJsonThatCannotBeReplacedLeavesTheTotalsInTheJournal) {
  // A directory with an entry: nothing can be renamed over it.
  ASSERT_TRUE(mkdirAll(ledger() + "/x"));
  std::string full;
  int64_t tokens = 0;
  while (static_cast<off_t>(full.size()) < kJournalCompactBytes) full += line(kToday, ++tokens, 0);
  dir_.write("ledger.json.journal", full);
  ASSERT_TRUE(saveDay(ledger(), {std::string(kToday), tokens + 1, 0}));
  EXPECT_EQ(saved(), (DayTotals{std::string(kToday), tokens + 1, 0}));
  // And the temporary file of the failed replacement is gone.
  EXPECT_EQ(listDirectory(dir_.path()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"ledger.json", "ledger.json.journal"}));
}

// A write cut short (a full disk, a file size limit) fails the save and
// leaves no part of its line behind, in either file.
TEST_F(LedgerFilesTest, ASaveCutShortLeavesNothingOfItsTotals) {
  dir_.write("ledger.json.journal", "");
  // Room for part of a line, in the journal and in a new ledger.json alike.
  Status s;
  ASSERT_TRUE(testing::withFileSizeLimit(10, [&] {
    s = saveDay(ledger(), {std::string(kToday), 2, 0});
  }));
  EXPECT_FALSE(s);
  EXPECT_EQ(dir_.read("ledger.json.journal"), "");
  EXPECT_EQ(listDirectory(dir_.path()).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"ledger.json.journal"});
  EXPECT_EQ(saved(), std::nullopt);
  // The next save, with room, goes through as usual.
  ASSERT_TRUE(saveDay(ledger(), {std::string(kToday), 3, 0}));
  EXPECT_EQ(dir_.read("ledger.json.journal"), line(kToday, 3, 0));
}

// Run in a forked child as the given user, under a umask that would leave a
// new file unwritable: the journal and ledger.json still get mode 0600, and a
// link planted at the journal's name is neither followed nor written
// through. Exit codes name the first check that failed.
[[noreturn]] void saveAs(const std::string& dir, bool unprivileged) {
  if (unprivileged && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                       ::setresuid(65534, 65534, 65534) != 0)) {
    ::_exit(2);
  }
  ::umask(0277);
  const std::string ledger = dir + "/ledger.json";
  const std::string journal = ledger + std::string(kJournalSuffix);
  if (!saveDay(ledger, {std::string(kToday), 1, 0})) ::_exit(3);
  if (!saveDay(ledger, {std::string(kToday), 2, 0})) ::_exit(4);
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) ::_exit(5);
  if (!compactDay(ledger, {std::string(kToday), 2, 0})) ::_exit(6);
  if (::lstat(ledger.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) ::_exit(7);

  // The link points at a file the user may write.
  const std::string victim = dir + "/victim";
  if (!writeFileInPlace(victim, "untouched", 0600)) ::_exit(8);
  if (::symlink(victim.c_str(), journal.c_str()) != 0) ::_exit(9);
  if (!saveDay(ledger, {std::string(kToday), 3, 0})) ::_exit(10);
  if (readFile(victim).value_or("") != "untouched") ::_exit(11);
  const SavedDay saved = readSavedDay(ledger, kToday);
  if (!saved.totals || saved.totals->tokens != 3) ::_exit(12);
  ::_exit(0);
}

TEST_F(LedgerFilesTest, FilesGetMode0600AndNoLinkIsFollowedAsRootAndAsAnOrdinaryUser) {
  std::vector<bool> identities = {false};
  if (::geteuid() == 0) identities.push_back(true);
  for (bool unprivileged : identities) {
    SCOPED_TRACE(unprivileged ? "uid 65534" : "own uid");
    TempDir dir;
    if (unprivileged) testing::chownTree(dir.path(), testing::kNobody);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) saveAs(dir.path(), unprivileged);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace zelko::budget
