// The readers: blank lines, body corruption versus a torn last line, CRLF,
// over-long lines, and the session listing.

#include "eventlog/reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace zelko::eventlog {
namespace {

// Checks the session log readers by writing sessions/s.jsonl under a temporary data directory and
// reading it back through the public functions. The strict readers (Read, ScanTurns,
// ScanTurnsSince) must accept and refuse the same files with the same message, and the tolerant
// readers (ReadTolerant, ScanTolerant) must return the same records and corruptions. Reading on
// from a mark is checked by reading, changing the file and reading again, then comparing the turns
// collected against one whole ScanTurns. rec builds one decodable user_message line with the given
// seq and text, and a prefix cut from it is the torn or corrupt line.
std::string rec(int seq, const std::string& text = "m") {
  return fmt::format(
      R"({{"t":"2026-01-01T09:05:31Z","seq":{},"session":"s","kind":"user_message","text":"{}"}})",
      seq, text);
}

class ReaderTest : public ::testing::Test {
 protected:
  // Replaces the whole file, so each loop iteration starts from its own content.
  void writeSession(const std::string& content) { dir_.write("sessions/s.jsonl", content); }
  TolerantRead tolerant() { return ReadTolerant(dir_.path(), "s"); }
  // Reduces records to their Seq values so that order and membership are checked in one
  // comparison.
  std::vector<uint64_t> seqs(const std::vector<Event>& events) {
    std::vector<uint64_t> out;
    for (const Event& e : events) out.push_back(e.Seq);
    return out;
  }
  testing::TempDir dir_;
};

TEST_F(ReaderTest, SkipsBlankLinesAndReadsCrlfFilesAlike) {
  // The reader strips trailing "\r", so both endings must give the same three records; the empty
  // line between rec(1) and rec(2) is counted but decodes nothing.
  for (const std::string& eol : {std::string("\n"), std::string("\r\n")}) {
    SCOPED_TRACE(eol.size());
    writeSession(rec(1) + eol + eol + rec(2) + eol + rec(3) + eol);
    auto events = Read(dir_.path(), "s");
    ASSERT_TRUE(events) << events.error().message();
    EXPECT_EQ(seqs(*events), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ((*events)[0].Text, "m");
    EXPECT_TRUE(tolerant().corruptions.empty());
  }
}

TEST_F(ReaderTest, ReportsACorruptBodyLineStrictlyAndTolerantly) {
  writeSession(rec(1) + "\nnot json\n" + rec(3) + "\n");
  auto strict = Read(dir_.path(), "s");
  ASSERT_FALSE(strict);
  const std::string& msg = strict.error().message();
  // rfind at position 0 tests for a prefix; the decoder's reason in the parentheses is not fixed,
  // so only the framing around it is checked.
  EXPECT_EQ(msg.rfind("event log " + sessionPath(dir_.path(), "s") + " is corrupt at line 2 (", 0),
            0u)
      << msg;
  EXPECT_TRUE(msg.ends_with("); history may be incomplete")) << msg;

  TolerantRead r = tolerant();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(seqs(r.events), (std::vector<uint64_t>{1, 3}));
  ASSERT_EQ(r.corruptions.size(), 1u);
  EXPECT_EQ(r.corruptions[0].Line, 2);
  EXPECT_FALSE(r.corruptions[0].Trailing);
  EXPECT_FALSE(r.corruptions[0].Reason.empty());
}

TEST_F(ReaderTest, ToleratesATornLastLineOnlyWhenTheFileLacksItsFinalNewline) {
  // Thirty bytes of a record cannot decode, so this stands for a line cut short during a write.
  const std::string half = rec(3).substr(0, 30);
  struct Case {
    std::string name, content;
    bool strict_ok;
    bool trailing;
    int64_t line;
  };
  const Case kCases[] = {
      {"torn", rec(1) + "\n" + rec(2) + "\n" + half, true, true, 3},
      {"torn after blank lines", rec(1) + "\n" + rec(2) + "\n\n" + half, true, true, 4},
      {"half record ended cleanly", rec(1) + "\n" + rec(2) + "\n" + half + "\n", false, false, 3},
      {"corrupt line before a good unterminated one", rec(1) + "\n" + half + "\n" + rec(2), false,
       false, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeSession(c.content);
    auto strict = Read(dir_.path(), "s");
    EXPECT_EQ(strict.has_value(), c.strict_ok);
    if (strict) {
      EXPECT_EQ(seqs(*strict), (std::vector<uint64_t>{1, 2}));
    }
    TolerantRead r = tolerant();
    EXPECT_EQ(seqs(r.events), (std::vector<uint64_t>{1, 2}));
    ASSERT_EQ(r.corruptions.size(), 1u);
    EXPECT_EQ(r.corruptions[0].Line, c.line);
    EXPECT_EQ(r.corruptions[0].Trailing, c.trailing);
  }
}

TEST_F(ReaderTest, StreamingGivesWhatTheTolerantReadGivesInTheSameOrder) {
  const std::string half = rec(9).substr(0, 30);
  // The empty file checks that streaming and the tolerant read both give no records and no
  // corruptions.
  const std::string kContents[] = {
      rec(1) + "\nbad\n" + rec(3) + "\n\nworse\n" + half,  // torn tail after body faults
      "bad\nbad\nbad\n" + rec(4) + "\n",                   // a run of faults, clean end
      rec(1) + "\n" + half + "\n" + rec(2),                // fault before a good last line
      "",
  };
  for (const std::string& content : kContents) {
    SCOPED_TRACE(content);
    writeSession(content);
    std::vector<uint64_t> streamed;
    std::vector<Corruption> corruptions;
    Status s = ScanTolerant(
        dir_.path(), "s", [&](Event& e) { streamed.push_back(e.Seq); },
        [&](const Corruption& c) { corruptions.push_back(c); });
    ASSERT_TRUE(s) << s.error().message();
    TolerantRead r = tolerant();
    EXPECT_EQ(streamed, seqs(r.events));
    EXPECT_EQ(corruptions, r.corruptions);
  }
}

// The turn loop reads history through ScanTurns: it must accept and refuse
// exactly what Read does, with Read's message, and give TurnsFromEvents' turns.
TEST_F(ReaderTest, TurnScanningIsAsStrictAsReadAndGivesTheSameTurns) {
  const std::string reply =
      R"({"t":"2026-01-01T09:05:32Z","seq":2,"session":"s","kind":"assistant_message","text":"r"})";
  const std::string tool =
      R"({"t":"2026-01-01T09:05:32Z","seq":3,"session":"s","kind":"tool_call","text":"ls"})";
  const std::string kContents[] = {
      rec(1, "hi") + "\n" + reply + "\n" + tool + "\n" + rec(4, "again") + "\n",
      rec(1) + "\n" + reply + "\n" + rec(4).substr(0, 25),  // a torn last line is left out
      rec(1) + "\nnot json\n" + reply + "\n",                // a corrupt body line fails
      "",
  };
  for (const std::string& content : kContents) {
    SCOPED_TRACE(content);
    writeSession(content);
    std::vector<Turn> scanned;
    Status s = ScanTurns(dir_.path(), "s", [&](Turn&& t) { scanned.push_back(std::move(t)); });
    auto read = Read(dir_.path(), "s");
    // On failure ScanTurns has already passed on the turns before the bad line, so only the two
    // messages are compared.
    ASSERT_EQ(s.has_value(), read.has_value());
    if (!read) {
      EXPECT_EQ(s.error().message(), read.error().message());
      continue;
    }
    EXPECT_EQ(scanned, TurnsFromEvents(std::move(*read)));
  }
}

// Reading on from a mark must give, over the reads, exactly the turns a
// whole read of the file as it now stands gives; and it must start over
// whenever the file no longer begins with what was read.
TEST_F(ReaderTest, ReadingOnFromAMarkSeesWhatChangedSinceAndStartsOverWhenThePrefixIsGone) {
  const std::string path = sessionPath(dir_.path(), "s");
  // O_APPEND puts the bytes after the current end, as a second writer to the session would.
  auto append = [&path](const std::string& bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(writeAll(fd.get(), bytes));
  };
  struct Case {
    std::string name;
    std::string before;
    std::function<void()> change;
    bool restarts;
    std::vector<std::string> passed;  // texts passed on by the second read
  };
  const std::string ab = rec(1, "a") + "\n" + rec(2, "b") + "\n";
  const std::string torn = rec(3, "c");
  // In "a torn line completed", the 20-byte prefix fails to decode and is Trailing, so the first
  // read succeeds with a mark that ends after ab. Completing the line then makes "c" the only new
  // turn.
  const Case cases[] = {
      {"nothing new", ab, [] {}, false, {}},
      {"lines appended", ab, [&] { append(rec(3, "c") + "\n\n" + rec(4, "d") + "\n"); }, false,
       {"c", "d"}},
      {"crlf and blank lines before the new part", rec(1, "a") + "\r\n\r\n",
       [&] { append(rec(2, "b") + "\r\n"); }, false, {"b"}},
      {"a torn line completed", ab + torn.substr(0, 20),
       [&] { append(torn.substr(20) + "\n"); }, false, {"c"}},
      {"replaced by another file",  ab,
       [&] {
         // The rename gives the path a new inode, so the mark's device and inode no longer match
         // and the read starts over.
         dir_.write("other.jsonl", ab + rec(3, "c") + "\n");
         ASSERT_EQ(::rename(dir_.file("other.jsonl").c_str(), path.c_str()), 0);
       },
       true, {"a", "b", "c"}},
      {"cut back", ab, [&] { ASSERT_EQ(::truncate(path.c_str(), rec(1).size() + 1), 0); }, true,
       {"a"}},
      {"last line rewritten in place", ab,
       [&] {
         UniqueFd fd(::open(path.c_str(), O_WRONLY));
         // rec(2, "x") is as long as rec(2, "b"), so size and position are unchanged, and only the
         // hash of the last line shows the change.
         const std::string x = rec(2, "x");
         ASSERT_EQ(::pwrite(fd.get(), x.data(), x.size(), rec(1, "a").size() + 1),
                   static_cast<ssize_t>(x.size()));
       },
       true, {"a", "x"}},
      {"cut back and grown past the mark", ab,
       [&] {
         // rec(1) has the same length as rec(1, "a"), so the first line and its "\n" remain. The
         // appended lines make the file longer than the mark, so only the last-line hash shows
         // that the prefix changed.
         ASSERT_EQ(::truncate(path.c_str(), rec(1).size() + 1), 0);
         append(rec(2, "y") + "\n" + rec(3, "z") + "\n");
       },
       true, {"a", "y", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeSession(c.before);
    std::vector<std::string> all;
    int restarts = 0;
    // Starting over clears what was collected, so `all` holds only the turns since the last
    // restart. With a null mark the first read always restarts, which is why one restart is
    // expected after it.
    auto restart = [&] {
      all.clear();
      ++restarts;
    };
    auto first = ScanTurnsSince(dir_.path(), "s", nullptr, restart,
                                [&](Turn&& t) { all.push_back(t.Text); });
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(restarts, 1);
    c.change();
    std::vector<std::string> passed;
    auto second = ScanTurnsSince(dir_.path(), "s", &**first, restart, [&](Turn&& t) {
      passed.push_back(t.Text);
      all.push_back(t.Text);
    });
    ASSERT_TRUE(second) << second.error().message();
    // Every case ends the file with a terminated line, so the second read must leave a mark.
    EXPECT_TRUE(second->has_value());
    EXPECT_EQ(restarts, c.restarts ? 2 : 1);
    EXPECT_EQ(passed, c.passed);
    std::vector<std::string> whole;
    ASSERT_TRUE(ScanTurns(dir_.path(), "s", [&](Turn&& t) { whole.push_back(t.Text); }));
    // The turns from the first read plus the second (or from the restart on) must equal one whole
    // read of the file as it now is.
    EXPECT_EQ(all, whole);
  }
}

TEST_F(ReaderTest, ReadingOnNamesACorruptLineByItsNumberInTheWholeFile) {
  writeSession(rec(1) + "\r\n\r\n" + rec(2) + "\n");
  auto first = ScanTurnsSince(dir_.path(), "s", nullptr, [] {}, [](Turn&&) {});
  ASSERT_TRUE(first && first->has_value());
  const std::string path = sessionPath(dir_.path(), "s");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND));
  ASSERT_TRUE(writeAll(fd.get(), rec(3) + "\nnot json\n" + rec(5) + "\n"));
  auto second = ScanTurnsSince(dir_.path(), "s", &**first, [] {}, [](Turn&&) {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find(" is corrupt at line 5 ("), std::string::npos)
      << second.error().message();
}

// A last line that decodes but has no "\n" is passed on, yet may still be
// finished by its writer: the next read must not go on after it.
TEST_F(ReaderTest, ADecodedLastLineWithoutItsNewlineLeavesNoMark) {
  // rec(2, "b") decodes without its "\n", so it is passed on but sets open_tail, and the read
  // leaves no mark.
  writeSession(rec(1, "a") + "\n" + rec(2, "b"));
  std::vector<std::string> passed;
  auto read = ScanTurnsSince(dir_.path(), "s", nullptr, [] {},
                             [&](Turn&& t) { passed.push_back(t.Text); });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE(read->has_value());
  EXPECT_EQ(passed, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReaderTest, StrictReadNamesTheFirstBodyFaultAmongMany) {
  std::string content = rec(1) + "\n";
  for (int i = 0; i < 1000; ++i) content += "broken " + std::to_string(i) + "\n";
  writeSession(content + rec(2).substr(0, 20));
  auto strict = Read(dir_.path(), "s");
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().message().find(" is corrupt at line 2 ("), std::string::npos)
      << strict.error().message();
}

TEST_F(ReaderTest, ReportsALineOverTheCapAndReadsOn) {
  writeSession(rec(1) + "\n" + std::string(9 * 1024 * 1024, 'x') + "\n" + rec(2) + "\n");
  TolerantRead r = tolerant();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(seqs(r.events), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(r.corruptions, (std::vector<Corruption>{{2, "line exceeds 8MB", false}}));
  EXPECT_FALSE(Read(dir_.path(), "s"));
}

TEST_F(ReaderTest, ReadsARecordLongerThanTheBuffer) {
  // 300 KiB spans several 64 KiB buffer fills while staying under the cap. The unterminated rec(3)
  // still decodes, so three records are expected.
  const std::string big(300 * 1024, 'y');
  writeSession(rec(1) + "\n" + rec(2, big) + "\n" + rec(3));
  auto events = Read(dir_.path(), "s");
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[1].Text, big);
}

TEST_F(ReaderTest, FailsOnAMissingFile) {
  auto strict = Read(dir_.path(), "nobody");
  ASSERT_FALSE(strict);
  // The strict read keeps the error kind, and the tolerant read reports the failure in `error`
  // rather than as a corruption.
  EXPECT_TRUE(strict.error().is(ErrorKind::kNotFound));
  EXPECT_TRUE(tolerant().error);
}

TEST(SessionsTest, ListsJsonlStemsInByteOrder) {
  testing::TempDir dir;
  // Before the sessions directory exists the listing is empty and not an error.
  auto none = Sessions(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  dir.write("sessions/b.jsonl", "");
  dir.write("sessions/a.jsonl", "");
  dir.write("sessions/notes.txt", "");
  dir.write("sessions/B.jsonl", "");
  auto names = Sessions(dir.path());
  ASSERT_TRUE(names);
  // notes.txt lacks the suffix and is left out. Byte order puts uppercase "B" before "a".
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(SessionsTest, AFileWhereADirectoryBelongsIsAnError) {
  // A file standing where the sessions directory belongs, or in place of the data directory
  // itself, fails with ENOTDIR rather than counting as "no sessions yet".
  const std::string_view kPlaces[] = {"sessions", ""};  // the sessions dir, the data dir itself
  for (std::string_view place : kPlaces) {
    SCOPED_TRACE(place);
    testing::TempDir dir;
    std::string data_dir = dir.path();
    if (place.empty()) {
      dir.write("data", "not a directory");
      data_dir = dir.file("data");
    } else {
      dir.write(std::string(place), "not a directory");
    }
    auto names = Sessions(data_dir);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().message(), "open " + data_dir + "/sessions: not a directory");
  }
}

}  // namespace
}  // namespace zelko::eventlog
