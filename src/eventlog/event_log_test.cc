// The writer: sequence numbers, the hash chain across reopenings, torn-tail
// repair, the shared registry, write failures and over-long records.

#include "eventlog/event_log.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "eventlog/chain_verifier.h"
#include "eventlog/reader.h"
#include "testing/fake_clock.h"
#include "testing/file_mode.h"
#include "testing/file_size_limit.h"
#include "testing/read_fault.h"
#include "testing/temp_dir.h"

namespace zelko::eventlog {
namespace {

// The lines of a file's content, without the empty piece after its last "\n".
std::vector<std::string> linesOf(const std::string& content) {
  std::vector<std::string_view> pieces = splitString(content, '\n');
  if (pieces.back().empty()) pieces.pop_back();
  return {pieces.begin(), pieces.end()};
}

Event decoded(const std::string& line) {
  EventDecoder d;
  Event e;
  auto s = d.decode(line, e);
  EXPECT_TRUE(s) << line;
  return e;
}

class EventLogTest : public ::testing::Test {
 protected:
  std::unique_ptr<Log> open(const std::string& id = "cli:local") {
    auto log = Log::New(dir_.path(), id);
    EXPECT_TRUE(log) << log.error().message();
    return log ? std::move(*log) : nullptr;
  }
  void appendN(Log& log, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(log.Append("user_message", fmt::format("m{}", i)));
  }
  std::string path(const std::string& id = "cli:local") { return sessionPath(dir_.path(), id); }
  std::string content(const std::string& id = "cli:local") { return *readFile(path(id)); }
  void expectIntact(const std::string& id, int64_t records) {
    ChainVerdict v = VerifyChain(dir_.path(), id);
    EXPECT_FALSE(v.error);
    EXPECT_EQ(v.break_detail, "");
    EXPECT_EQ(v.records, records);
  }

  testing::TempDir dir_;
};

TEST_F(EventLogTest, ChainsEachLineToTheHashOfTheLineBefore) {
  auto log = open();
  ASSERT_TRUE(log->Append("user_message", "hi"));
  ASSERT_TRUE(log->Append("assistant_message", "hello", Json::object({{"k", 1}})));
  ASSERT_TRUE(log->Close());

  const std::string text = content();
  ASSERT_EQ(text.back(), '\n');
  ASSERT_EQ(text.find('\r'), std::string::npos);
  auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 2u);
  Event first = decoded(lines[0]), second = decoded(lines[1]);
  EXPECT_EQ(first.Seq, 1u);
  EXPECT_EQ(first.Prev, "");
  EXPECT_EQ(lines[0].find("prev"), std::string::npos);
  EXPECT_EQ(second.Seq, 2u);
  EXPECT_EQ(second.Prev, sha256Hex(lines[0]));
  EXPECT_EQ(first.Session, "cli:local");
}

TEST_F(EventLogTest, CreatesPrivateDirectoryAndFile) {
  auto log = open("telegram:42");
  ASSERT_TRUE(log->Append("user_message", "x"));
  ASSERT_TRUE(log->Close());
  EXPECT_EQ(testing::fileMode(dir_.path() + "/sessions"), 0700u);
  EXPECT_EQ(testing::fileMode(dir_.file("sessions/telegram:42.jsonl")), 0600u);
}

TEST_F(EventLogTest, ContinuesNumberingAndChainAfterReopening) {
  auto log = open();
  appendN(*log, 41);
  ASSERT_TRUE(log->Close());
  const std::string last = linesOf(content()).back();

  log = open();
  ASSERT_TRUE(log->Append("user_message", "again"));
  ASSERT_TRUE(log->Close());
  Event next = decoded(linesOf(content()).back());
  EXPECT_EQ(next.Seq, 42u);
  EXPECT_EQ(next.Prev, sha256Hex(last));
  expectIntact("cli:local", 42);
}

TEST_F(EventLogTest, FollowsTheLastLineThatDecodesWhenTheLastLineIsCorrupt) {
  auto log = open();
  appendN(*log, 3);
  ASSERT_TRUE(log->Close());
  const std::string good_last = linesOf(content()).back();
  {
    std::string text = content() + "{not a record}\n\n";
    ASSERT_TRUE(writeFileInPlace(path(), text));
  }
  log = open();
  ASSERT_TRUE(log->Append("user_message", "after"));
  ASSERT_TRUE(log->Close());
  Event next = decoded(linesOf(content()).back());
  EXPECT_EQ(next.Seq, 4u);
  EXPECT_EQ(next.Prev, sha256Hex(good_last));
}

TEST_F(EventLogTest, ContinuesAfterALastRecordLongerThanTheRecoveryWindow) {
  auto log = open();
  appendN(*log, 2);
  ASSERT_TRUE(log->Append("tool_result", std::string(100 * 1024, 'x')));
  ASSERT_TRUE(log->Close());
  log = open();
  ASSERT_TRUE(log->Append("user_message", "after restart"));
  ASSERT_TRUE(log->Close());
  EXPECT_EQ(decoded(linesOf(content()).back()).Seq, 4u);
  expectIntact("cli:local", 4);
}

// A crash can leave a last line without its "\n". Whatever it holds, the next
// open cuts it back to the last whole line, and the next record follows that
// line in number and chain.
TEST_F(EventLogTest, CutsATornLastLineOnOpenAndContinuesFromTheLastWholeLine) {
  struct Case {
    std::string name;
    int whole_records;
    std::string torn;
  };
  const Case kCases[] = {
      {"a record cut short", 2, R"({"t":"2026-01-01T00:00:00Z","seq":3,"ses)"},
      {"a torn line that would decode", 1, R"({"seq":9})"},
      {"nothing but a torn line", 0, R"({"t":"2026-01-01T00:00:00Z","seq":1)"},
      {"a torn line longer than 8 MiB", 1, std::string(9 * 1024 * 1024, 'x')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "torn-" + std::to_string(&c - kCases);
    auto log = open(id);
    appendN(*log, c.whole_records);
    ASSERT_TRUE(log->Close());
    const std::string whole = content(id);
    ASSERT_TRUE(writeFileInPlace(path(id), whole + c.torn));

    log = open(id);
    EXPECT_EQ(content(id), whole);
    ASSERT_TRUE(log->Append("user_message", "next"));
    ASSERT_TRUE(log->Close());
    auto lines = linesOf(content(id));
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.whole_records) + 1);
    Event next = decoded(lines.back());
    EXPECT_EQ(next.Seq, static_cast<uint64_t>(c.whole_records) + 1);
    EXPECT_EQ(next.Prev, c.whole_records == 0 ? "" : sha256Hex(lines[lines.size() - 2]));
    expectIntact(id, c.whole_records + 1);
  }
}

// The end of the file is readable (so the torn-tail check passes) but the
// lines before it are not: the writer cannot know the last record's number
// and hash, so it must not open the file, and must leave it as it was.
TEST_F(EventLogTest, RefusesToContinueAFileWhoseTailCannotBeRead) {
  auto log = open();
  appendN(*log, 3);
  ASSERT_TRUE(log->Close());
  const std::string before = content();

  std::optional<Result<std::unique_ptr<Log>>> during;
  ASSERT_TRUE(testing::runWithReadsFailingBefore(static_cast<off_t>(before.size()) - 1, [&] {
    during = Log::New(dir_.path(), "cli:local");
  })) << "the kernel refused the seccomp filter that makes reads fail";
  ASSERT_TRUE(during.has_value());
  ASSERT_FALSE(*during) << "opened a log whose last record could not be read";
  EXPECT_EQ(during->error().errnum(), EIO);
  EXPECT_THAT(during->error().message(), ::testing::HasSubstr(path()));
  EXPECT_EQ(content(), before);

  // Once the file reads again, the log continues where it was.
  log = open();
  ASSERT_TRUE(log->Append("user_message", "after"));
  ASSERT_TRUE(log->Close());
  EXPECT_EQ(decoded(linesOf(content()).back()).Seq, 4u);
  expectIntact("cli:local", 4);
}

TEST_F(EventLogTest, SharesOneFileBetweenOpensUntilTheLastClose) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a->Append("user_message", "1"));
  ASSERT_TRUE(b->Append("user_message", "2"));  // one counter, one chain
  ASSERT_TRUE(a->Close());
  EXPECT_FALSE(a->Append("user_message", "closed"));
  EXPECT_FALSE(a->Close());
  ASSERT_TRUE(b->Append("user_message", "3"));
  ASSERT_TRUE(b->Close());
  EXPECT_FALSE(b->Append("user_message", "closed"));
  auto lines = linesOf(content());
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(decoded(lines[i]).Seq, i + 1);
  expectIntact("cli:local", 3);

  // Once closed, the next open reads the file again.
  ASSERT_TRUE(writeFileInPlace(path(), ""));
  auto c = open();
  ASSERT_TRUE(c->Append("user_message", "4"));
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(decoded(linesOf(content())[0]).Seq, 1u);
}

// The file closes when its last holder lets go, whether it closes or is
// destroyed: a holder dropped without Close does not keep the file open.
TEST_F(EventLogTest, ClosesTheFileWhenTheLastHolderGoesAway) {
  auto openDescriptors = [] {
    auto fds = listDirectory("/proc/self/fd");
    return fds ? fds->size() : 0;
  };
  const size_t at_start = openDescriptors();
  {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a->Append("user_message", "1"));
    EXPECT_EQ(openDescriptors(), at_start + 1);
    a.reset();  // never closed
    EXPECT_EQ(openDescriptors(), at_start + 1);
    ASSERT_TRUE(b->Append("user_message", "2"));
  }
  EXPECT_EQ(openDescriptors(), at_start);
  // And the next open reads the file again rather than reusing a stale state.
  ASSERT_TRUE(writeFileInPlace(path(), ""));
  auto c = open();
  ASSERT_TRUE(c->Append("user_message", "3"));
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(decoded(linesOf(content())[0]).Seq, 1u);
}

TEST_F(EventLogTest, GivesDifferentIdentifiersWithOneNameOneLog) {
  auto a = open("a.b");
  auto b = open("a_b");
  EXPECT_EQ(a->path(), path("a_b"));
  EXPECT_EQ(b->path(), path("a_b"));
  ASSERT_TRUE(a->Append("user_message", "from a.b"));
  ASSERT_TRUE(b->Append("user_message", "from a_b"));
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(b->Close());
  expectIntact("a_b", 2);
}

// Each holder stamps its records with its own clock, which need only outlive
// that holder.
// A FIFO or a device where the session file belongs must fail the open at
// once: opening a FIFO for writing would wait for a reader forever, and
// /dev/zero would never reach an end for the tail scan.
TEST_F(EventLogTest, RefusesASessionFileThatIsNotARegularFile) {
  ASSERT_TRUE(mkdirAll(sessionsDir(dir_.path())));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
  for (const char* id : {"fifo", "zero"}) {
    auto log = Log::New(dir_.path(), id);
    ASSERT_FALSE(log) << id;
    EXPECT_THAT(log.error().message(), ::testing::HasSubstr("not a regular file")) << id;
  }
}

TEST_F(EventLogTest, StampsRecordsWithTheClockOfTheirHolder) {
  testing::FakeClock early(SystemTime(std::chrono::seconds(1767258331)));
  testing::FakeClock late(SystemTime(std::chrono::seconds(1767258391)));
  auto a = Log::New(dir_.path(), "cli:local", early);
  ASSERT_TRUE(a);
  {
    auto b = Log::New(dir_.path(), "cli:local", late);
    ASSERT_TRUE(b);
    ASSERT_TRUE((*a)->Append("user_message", "early"));
    ASSERT_TRUE((*b)->Append("user_message", "late"));
    ASSERT_TRUE((*b)->Close());
  }
  ASSERT_TRUE((*a)->Append("user_message", "early again"));
  ASSERT_TRUE((*a)->Close());
  auto lines = linesOf(content());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(decoded(lines[0]).Time, early.now());
  EXPECT_EQ(decoded(lines[1]).Time, late.now());
  EXPECT_EQ(decoded(lines[2]).Time, early.now());
}

TEST_F(EventLogTest, RefusesUnencodableMetaWithoutUsingANumber) {
  auto log = open();
  ASSERT_TRUE(log->Append("user_message", "1"));
  EXPECT_FALSE(
      log->Append("error", "x", Json::object({{"r", std::numeric_limits<double>::quiet_NaN()}})));
  ASSERT_TRUE(log->Append("user_message", "2"));
  ASSERT_TRUE(log->Close());
  auto lines = linesOf(content());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(decoded(lines[1]).Seq, 2u);
}

TEST_F(EventLogTest, KeepsSequenceAndChainWholeUnderConcurrentAppends) {
  auto log = open();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(log->Append("tool_result", "parallel"));
    });
  }
  threads.clear();
  ASSERT_TRUE(log->Close());
  auto lines = linesOf(content());
  ASSERT_EQ(lines.size(), 200u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(decoded(lines[i]).Seq, i + 1);
  expectIntact("cli:local", 200);
}

TEST_F(EventLogTest, CutsOverlongTextSoTheSessionStaysReadable) {
  auto log = open();
  ASSERT_TRUE(log->Append("user_message", "before"));
  // Escapes make this text six times longer on the line than in memory.
  const std::string huge(3 * 1024 * 1024 / 2, '<');
  ASSERT_TRUE(log->Append("tool_result", huge, Json::object({{"tool", "exec"}})));
  ASSERT_TRUE(log->Append("user_message", "after"));
  ASSERT_TRUE(log->Close());

  auto lines = linesOf(content());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_LE(lines[1].size(), kMaxWrittenLineBytes);
  auto events = Read(dir_.path(), "cli:local");
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 3u);
  const std::string& text = (*events)[1].Text;
  EXPECT_LT(text.size(), huge.size());
  EXPECT_GT(text.size(), huge.size() / 8);  // cut, but not needlessly
  EXPECT_EQ(text.find_first_not_of('<'), text.find(" …[event log: "));
  EXPECT_EQ((*events)[1].Meta.json().at("tool"), "exec");
  expectIntact("cli:local", 3);
}

// A write that fails half-way: the file size limit stops the line after a few
// bytes. The fragment must not swallow the next record.
TEST_F(EventLogTest, ReportsAFailedWriteAndChainsTheNextRecordToTheLastWholeLine) {
  auto log = open();
  appendN(*log, 2);
  const std::string whole = content();

  Status failed;
  ASSERT_TRUE(testing::withFileSizeLimit(
      whole.size() + 10, [&] { failed = log->Append("user_message", "this line does not fit"); }));

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("event log write failed (" + path() + "): ", 0), 0u)
      << failed.error().message();
  EXPECT_EQ(failed.error().errnum(), EFBIG);
  EXPECT_EQ(content(), whole);

  ASSERT_TRUE(log->Append("user_message", "after"));
  ASSERT_TRUE(log->Close());
  auto lines = linesOf(content());
  ASSERT_EQ(lines.size(), 3u);
  Event next = decoded(lines[2]);
  EXPECT_EQ(next.Seq, 4u);
  EXPECT_EQ(next.Prev, sha256Hex(lines[1]));
  expectIntact("cli:local", 3);
}

// Another process appends to a file this process holds open (two chats on
// one session): each append of ours first catches up with the file, so the
// chain and the numbering run on through everybody's lines.
TEST_F(EventLogTest, AnAppendFollowsWhatAnotherWriterAddedMeanwhile) {
  struct Case {
    std::string name;
    bool whole;  // the other writer adds one whole record
    std::string torn;  // then leaves this much of a line (a crash mid-write)
  };
  const Case kCases[] = {
      {"a whole record", true, ""},
      {"a torn line", false, R"({"t":"2026-01-01T00:00:00Z","se)"},
      {"a whole record, then a torn line", true, R"({"t":)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(&c - kCases);
    auto log = open(id);
    appendN(*log, 2);
    std::string others;
    if (c.whole) {
      const std::vector<std::string> lines = linesOf(content(id));
      Event e = decoded(lines.back());
      e.Seq += 1;
      e.Kind = "user_message";
      e.Text = "from the other process";
      e.Prev = sha256Hex(lines.back());
      ASSERT_TRUE(appendEventLine(others, e));
      others += '\n';
    }
    others += c.torn;
    {
      auto fd = openFile(path(id), O_WRONLY | O_APPEND);
      ASSERT_TRUE(fd);
      ASSERT_TRUE(writeAll(fd->get(), others));
    }
    ASSERT_TRUE(log->Append("assistant_message", "after"));
    ASSERT_TRUE(log->Close());

    const std::vector<std::string> lines = linesOf(content(id));
    ASSERT_EQ(lines.size(), c.whole ? 4u : 3u);
    const Event next = decoded(lines.back());
    EXPECT_EQ(next.Seq, c.whole ? 4u : 3u);
    EXPECT_EQ(next.Prev, sha256Hex(lines[lines.size() - 2]));
    expectIntact(id, c.whole ? 4 : 3);
  }
}

TEST(LastStateTest, FindsNothingInMissingEmptyOrUndecodableFiles) {
  testing::TempDir dir;
  EXPECT_EQ(lastState(dir.file("missing")).value().seq, 0u);
  dir.write("empty", "");
  EXPECT_EQ(lastState(dir.file("empty")).value().hash, "");
  dir.write("junk", "junk\n\n{]\n");
  EXPECT_EQ(lastState(dir.file("junk")).value().seq, 0u);
  dir.write("one", "{\"seq\":5}\n\n\n");
  EXPECT_EQ(lastState(dir.file("one")).value().seq, 5u);
  EXPECT_EQ(lastState(dir.file("one")).value().hash, sha256Hex("{\"seq\":5}"));
}

TEST(LastStateTest, ReportsAFileThatCannotBeRead) {
  testing::TempDir dir;
  dir.write("log", "{\"seq\":1}\n{\"seq\":2}\n");
  std::optional<Result<TailState>> got;
  ASSERT_TRUE(
      testing::runWithReadsFailingBefore(1 << 20, [&] { got = lastState(dir.file("log")); }));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "read " + dir.file("log") + ": input/output error");
  ASSERT_TRUE(mkdirAll(dir.file("dir")));
  EXPECT_FALSE(lastState(dir.file("dir")));
}

}  // namespace
}  // namespace zelko::eventlog
