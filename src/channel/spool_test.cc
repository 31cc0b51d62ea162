#include "channel/spool.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/files.h"
#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"

namespace zelko::channel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<int64_t> ids(const std::vector<SpoolItem>& items) {
  std::vector<int64_t> out;
  for (const SpoolItem& item : items) out.push_back(item.UpdateID);
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Spool> open() {
    auto s = Spool::New(dir_.path());
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::string spoolFile() const { return dir_.read("telegram-spool.jsonl"); }
  std::string metaFile() const { return dir_.read("telegram-spool.meta"); }
  void appendAll(Spool& s, std::initializer_list<int64_t> updates) {
    for (int64_t u : updates) ASSERT_TRUE(s.append(u, 42, fmt::format("m{}", u)));
  }

  testing::TempDir dir_;
};

TEST_F(SpoolTest, WritesOneLinePerItemAndTheRecordWithoutANewline) {
  auto s = open();
  ASSERT_TRUE(s->append(5, -1001234567890, "a <b> & \"c\"\nd"));
  EXPECT_EQ(spoolFile(),
            "{\"u\":5,\"c\":-1001234567890,\"t\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\\nd\"}\n");
  EXPECT_EQ(metaFile(), R"({"last_spooled":5,"processed":0})");
  // No temporary file is left behind.
  EXPECT_THAT(listDirectory(dir_.path()).value(),
              ElementsAre("telegram-spool.jsonl", "telegram-spool.meta"));
  for (const char* name : {"telegram-spool.jsonl", "telegram-spool.meta"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(statPath(dir_.file(name))->st_mode & 0777, 0600u);
  }
}

TEST_F(SpoolTest, CreatesTheDataDirectoryPrivately) {
  auto s = Spool::New(dir_.file("a/b"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(statPath(dir_.file("a/b"))->st_mode & 0777, 0700u);
  EXPECT_TRUE(pathExists(dir_.file("a/b/telegram-spool.jsonl")));
}

TEST_F(SpoolTest, IgnoresUpdatesItAlreadyHolds) {
  auto s = open();
  ASSERT_TRUE(s->append(10, 1, "first"));
  ASSERT_TRUE(s->append(10, 1, "again"));
  ASSERT_TRUE(s->append(9, 1, "older"));
  ASSERT_EQ(s->pending().size(), 1u);
  EXPECT_EQ(s->pending()[0], (SpoolItem{10, 1, "first"}));
  EXPECT_EQ(s->lastSpooled(), 10);
}

TEST_F(SpoolTest, CommitMovesPastTheFirstPendingItemAndRecordsIt) {
  auto s = open();
  appendAll(*s, {5, 6, 7});
  s->commit();
  EXPECT_THAT(ids(s->pending()), ElementsAre(6, 7));
  // The progress is a mark line after the items, not a replaced record.
  EXPECT_TRUE(spoolFile().ends_with("\n{\"processed\":1}\n")) << spoolFile();
  EXPECT_EQ(metaFile(), R"({"last_spooled":7,"processed":0})");
  // The same state comes back from the disk.
  s.reset();
  EXPECT_THAT(ids(open()->pending()), ElementsAre(6, 7));
}

TEST_F(SpoolTest, EmptiesTheFileOnceEverythingIsProcessedAndStillRefusesOldUpdates) {
  auto s = open();
  appendAll(*s, {5, 6, 7});
  for (int i = 0; i < 3; ++i) s->commit();
  EXPECT_EQ(spoolFile(), "");
  EXPECT_EQ(metaFile(), R"({"last_spooled":7,"processed":0})");
  EXPECT_THAT(s->pending(), IsEmpty());
  ASSERT_TRUE(s->append(7, 42, "delivered again"));
  EXPECT_THAT(s->pending(), IsEmpty());
  // A commit with nothing pending changes nothing.
  s->commit();
  EXPECT_EQ(metaFile(), R"({"last_spooled":7,"processed":0})");
  // New items start a fresh file and are found after a restart.
  appendAll(*s, {8});
  s.reset();
  EXPECT_THAT(ids(open()->pending()), ElementsAre(8));
}

TEST_F(SpoolTest, LoadRepairsWhatItFindsAsATable) {
  const std::string item1 = "{\"u\":1,\"c\":7,\"t\":\"one\"}\n";
  const std::string item2 = "{\"u\":2,\"c\":7,\"t\":\"two\"}\n";
  struct Case {
    std::string name;
    std::string spool;
    std::optional<std::string> meta;  // nullopt: no record file
    std::vector<int64_t> pending;
    int64_t last_spooled;
  };
  const Case kCases[] = {
      // The pending items are in the spool whatever the record says: the
      // poller resumes after the highest of them.
      {"missing record: everything from the first item", item1 + item2, std::nullopt, {1, 2}, 2},
      {"record that is not JSON counts as 0 and 0", item1 + item2, "{not json", {1, 2}, 2},
      {"record with one field of the wrong type keeps the other",
       item1 + item2,
       R"({"last_spooled":"x","processed":1})",
       {2},
       2},
      {"processed beyond the items is lowered to their number",
       item1 + item2,
       R"({"last_spooled":2,"processed":5})",
       {},
       2},
      {"negative processed counts as 0",
       item1 + item2,
       R"({"last_spooled":2,"processed":-3})",
       {1, 2},
       2},
      {"a line that is not JSON is skipped, its neighbours stay",
       item1 + "garbage\n" + "[1,2]\n" + item2,
       R"({"last_spooled":2,"processed":0})",
       {1, 2},
       2},
      {"carriage returns before the newline are dropped",
       "{\"u\":1,\"c\":7,\"t\":\"one\"}\r\n",
       R"({"last_spooled":1,"processed":0})",
       {1},
       1},
      {"a torn last line is cut off",
       item1 + item2 + "{\"u\":3,\"c\":7,\"t\":\"thr",
       R"({"last_spooled":2,"processed":0})",
       {1, 2},
       2},
      {"an empty spool file", "", R"({"last_spooled":9,"processed":0})", {}, 9},
      {"a commit mark counts the items before it as processed",
       item1 + "{\"processed\":1}\n" + item2,
       R"({"last_spooled":2,"processed":0})",
       {2},
       2},
      {"the larger of the record and the last mark wins",
       item1 + item2 + "{\"processed\":1}\n",
       R"({"last_spooled":2,"processed":2})",
       {},
       2},
      {"a torn mark counts for nothing", item1 + item2 + "{\"processed\":",
       R"({"last_spooled":2,"processed":0})", {1, 2}, 2},
      {"a mark is never taken for an item, nor an item with more keys for a mark",
       item1 + "{\"processed\":1,\"u\":5}\n",
       R"({"last_spooled":1,"processed":0})",
       {1, 5},
       5},
      {"a processed item above the record does not raise it",
       "{\"u\":8,\"c\":7,\"t\":\"old\"}\n" + item1,
       R"({"last_spooled":0,"processed":1})",
       {1},
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("telegram-spool.jsonl", c.spool);
    if (c.meta) dir.write("telegram-spool.meta", *c.meta);
    auto s = Spool::New(dir.path());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(ids((*s)->pending()), c.pending);
    EXPECT_EQ((*s)->lastSpooled(), c.last_spooled);
  }
}

// A crash in the middle of a write leaves part of a line. The next append
// must start on a line of its own, or both would be lost in one bad line.
TEST_F(SpoolTest, ABatchIsSpooledWholeInOrderWithOneFlushAndDropsWhatItAlreadyHolds) {
  auto s = open();
  ASSERT_TRUE(s->append(3, 1, "three"));
  const std::vector<SpoolItem> batch = {
      {2, 1, "old"}, {4, 1, "four"}, {4, 1, "dup"}, {6, 2, "six"}, {5, 1, "back"}};
  ASSERT_TRUE(s->appendBatch(batch));
  EXPECT_THAT(ids(s->pending()), ElementsAre(3, 4, 6));
  EXPECT_EQ(s->lastSpooled(), 6);
  EXPECT_EQ(metaFile(), R"({"last_spooled":6,"processed":0})");
  s.reset();
  EXPECT_THAT(open()->pending(), ElementsAre(SpoolItem{3, 1, "three"}, SpoolItem{4, 1, "four"},
                                             SpoolItem{6, 2, "six"}));
}

TEST_F(SpoolTest, AnAppendAfterATornLineIsKeptAcrossARestart) {
  dir_.write("telegram-spool.jsonl",
             "{\"u\":1,\"c\":7,\"t\":\"one\"}\n{\"u\":2,\"c\":7,\"t\":\"two\"}\n{\"u\":3,\"c\":7,"
             "\"t\":\"he");
  dir_.write("telegram-spool.meta", R"({"last_spooled":2,"processed":0})");
  auto s = open();
  ASSERT_TRUE(s->append(3, 7, "hello"));
  s.reset();
  auto reopened = open();
  EXPECT_THAT(reopened->pending(), ElementsAre(SpoolItem{1, 7, "one"}, SpoolItem{2, 7, "two"},
                                               SpoolItem{3, 7, "hello"}));
}

TEST_F(SpoolTest, RefusesASpoolFileWithALineOverFourMebibytes) {
  dir_.write("telegram-spool.jsonl", std::string(kMaxSpoolLineBytes + 1, 'x') + "\n");
  auto s = Spool::New(dir_.path());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr("line longer than 4194304 bytes"));
}

TEST_F(SpoolTest, FailsToOpenWhenTheSpoolFileCannotBeRead) {
  ASSERT_TRUE(mkdirAll(dir_.file("telegram-spool.jsonl")));  // a directory in its place
  EXPECT_FALSE(Spool::New(dir_.path()));
}

// The file size limit makes the write of the next line fail part-way. The
// fragment must go, so the retried append is one whole line.
TEST_F(SpoolTest, AFailedAppendIsCutBackAndNotCounted) {
  auto s = open();
  appendAll(*s, {1});
  const std::string whole = spoolFile();

  Status failed;
  ASSERT_TRUE(testing::withFileSizeLimit(
      whole.size() + 5, [&] { failed = s->append(2, 42, "this line does not fit"); }));

  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("write " + s->logPath() + ": "));
  EXPECT_EQ(spoolFile(), whole);
  EXPECT_EQ(s->lastSpooled(), 1);
  EXPECT_THAT(ids(s->pending()), ElementsAre(1));

  ASSERT_TRUE(s->append(2, 42, "retried"));
  s.reset();
  EXPECT_THAT(open()->pending(), ElementsAre(SpoolItem{1, 42, "m1"}, SpoolItem{2, 42, "retried"}));
}

TEST_F(SpoolTest, AProgressRecordThatCannotBeWrittenIsNotReported) {
  auto s = open();
  // A directory where the record belongs: the rename over it fails.
  ASSERT_TRUE(mkdirAll(dir_.file("telegram-spool.meta")));
  appendAll(*s, {1, 2});
  s->commit();
  EXPECT_THAT(ids(s->pending()), ElementsAre(2));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("telegram-spool.meta")));
}

// After the file was emptied, a record that still counts processed items
// beside a file of new ones would make the next start skip them. So while
// "processed 0" has not reached the disk, nothing new is written.
TEST_F(SpoolTest, NoNewItemIsWrittenWhileTheEmptiedStateIsNotOnDisk) {
  auto s = open();
  appendAll(*s, {1, 2});
  s->commit();
  ASSERT_TRUE(spoolFile().ends_with("\n{\"processed\":1}\n")) << spoolFile();
  // A directory where the record belongs: the rename over it fails.
  std::filesystem::remove(dir_.file("telegram-spool.meta"));
  ASSERT_TRUE(mkdirAll(dir_.file("telegram-spool.meta")));
  s->commit();  // empties the file; the record cannot be written
  EXPECT_EQ(spoolFile(), "");

  EXPECT_FALSE(s->append(3, 42, "waits for the record"));
  EXPECT_EQ(spoolFile(), "");
  EXPECT_EQ(s->lastSpooled(), 2);

  std::filesystem::remove(dir_.file("telegram-spool.meta"));
  ASSERT_TRUE(s->append(3, 42, "now"));
  EXPECT_EQ(metaFile(), R"({"last_spooled":3,"processed":0})");
  s.reset();
  EXPECT_THAT(open()->pending(), ElementsAre(SpoolItem{3, 42, "now"}));
}

TEST_F(SpoolTest, AppendsAfterCloseFail) {
  auto s = open();
  ASSERT_TRUE(s->close());
  EXPECT_FALSE(s->append(1, 1, "late"));
  EXPECT_TRUE(s->close());  // closing twice is harmless
}

TEST_F(SpoolTest, AnEmptyDataDirectoryMeansTheWorkingDirectory) {
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto s = Spool::New("");
  // The progress record is written by path, so the append must happen before
  // the working directory is restored, or it lands in the test's own.
  const bool appended = s && (*s)->append(1, 2, "here");
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(appended);
  EXPECT_EQ(spoolFile(), "{\"u\":1,\"c\":2,\"t\":\"here\"}\n");
  EXPECT_EQ(dir_.read("telegram-spool.meta"), R"({"last_spooled":1,"processed":0})");
}

TEST_F(SpoolTest, ARelativeDataDirectoryKeepsItsMeaningWhenTheWorkingDirectoryChanges) {
  testing::TempDir elsewhere;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto s = Spool::New("data");
  std::filesystem::current_path(elsewhere.path());
  // The append writes after the move: the line through the open file, the
  // progress record by path.
  const bool appended = s && (*s)->append(1, 2, "here");
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(appended);
  EXPECT_TRUE((*s)->logPath().starts_with('/')) << (*s)->logPath();
  EXPECT_TRUE((*s)->metaPath().starts_with('/')) << (*s)->metaPath();
  EXPECT_EQ(dir_.read("data/telegram-spool.meta"), R"({"last_spooled":1,"processed":0})");
  EXPECT_FALSE(pathExists(elsewhere.file("data")));
}

TEST_F(SpoolTest, NotifyHoldsOneSignalForSeveralAppends) {
  auto s = open();
  Context ctx;
  EXPECT_FALSE(s->waitNotify(ctx, milliseconds(1)));  // nothing appended yet
  appendAll(*s, {1, 2, 3});
  EXPECT_TRUE(s->waitNotify(ctx, seconds(0)));
  EXPECT_FALSE(s->waitNotify(ctx, milliseconds(1)));  // the three collapsed into one
  ASSERT_TRUE(s->append(3, 1, "already spooled"));
  EXPECT_FALSE(s->waitNotify(ctx, milliseconds(1)));  // an ignored append raises nothing
}

TEST_F(SpoolTest, NotifyWakesAWaiterOnAnotherThread) {
  auto s = open();
  Context ctx;
  std::jthread appender([&] { ASSERT_TRUE(s->append(1, 1, "wake")); });
  EXPECT_TRUE(s->waitNotify(ctx, seconds(60)));
}

TEST_F(SpoolTest, CancellationEndsAWaitForNotify) {
  auto s = open();
  Context ctx;
  std::jthread canceller([&] { ctx.cancel(); });
  EXPECT_FALSE(s->waitNotify(ctx, seconds(60)));
  Context done;
  done.cancel();
  EXPECT_FALSE(s->waitNotify(done, seconds(60)));
  // A deadline ends the wait too (and its lazily run callbacks must not
  // deadlock against the spool's lock).
  EXPECT_FALSE(s->waitNotify(Context().withTimeout(milliseconds(5)), seconds(60)));
}

}  // namespace
}  // namespace zelko::channel
