/*
 * Tests for the memory store and its two free functions, sanitizeNamespace and writeAtomic. Each
 * StoreTest uses a fresh temporary data directory, and its store reads dates from a fake clock set
 * to 2026-12-15, so every expected file can be built exactly with entry(). The trim and seed cases
 * pick sizes that land exactly on the byte bound, so each expectation can be traced through
 * trimToBound or seedLocked. tempFiles checks after writes and failures that no ".memory-"
 * temporary file was left behind.
 */
#include "memory/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "testing/fake_clock.h"
#include "testing/file_mode.h"
#include "testing/temp_dir.h"

namespace zelko::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kDec15 = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
// Set on the clock only in the trim test, so that the second trim's marker carries a different
// date than the first one.
constexpr auto kDec16 = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16};
// "- 2026-12-15 — " is 17 bytes (the dash is three).
constexpr size_t kEntryOverhead = 17 + 1;

std::string entry(std::string_view date, std::string_view note) {
  // The exact line Append writes for a folded note. Its size is the note's size plus
  // kEntryOverhead.
  return fmt::format("- {} \u2014 {}\n", date, note);
}

// Names in `dir` that look like temporary files of writeAtomic.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  auto names = listDirectory(dir);
  if (!names) return out;
  for (const std::string& n : *names) {
    if (n.starts_with(".memory-")) out.push_back(n);
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // A max_bytes of 0 gives the store kDefaultMaxBytes, 4096, which is the bound most cases below
  // count against.
  std::unique_ptr<Store> open(int64_t max_bytes = 0) {
    return Store::New(tmp_.path(), max_bytes, clock_);
  }
  std::string memoryFile(const std::string& name) { return tmp_.file("memory/" + name); }

  testing::TempDir tmp_;
  // Ten in the morning, so the UTC date formatted by Store::today is still 2026-12-15.
  testing::FakeClock clock_{kDec15 + std::chrono::hours(10)};
};

TEST(SanitizeNamespaceTest, KeepsOnlySafeCharacters) {
  struct Case {
    std::string ns;
    std::string want;
  };
  const Case kCases[] = {
      {"cli:local", "cli_local"},
      {"telegram:-100123", "telegram_-100123"},
      {"ABC-def_9", "ABC-def_9"},
      {"", "default"},
      {"../x", "___x"},
      {"..", "__"},
      {".", "_"},
      {"a/b", "a_b"},
      {"/etc/passwd", "_etc_passwd"},
      {"h\xc3\xa9llo", "h_llo"},        // one character, one underscore
      {"\xe2\x82\xac", "_"},            // a three-byte character
      {"\xff\xfe", "__"},               // invalid bytes count one each
      {std::string("a\0b", 3), "a_b"},  // NUL
      {"a b\tc\n", "a_b_c_"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(sanitizeNamespace(c.ns), c.want);
  }
}

TEST_F(StoreTest, EveryNamespaceStaysInsideTheMemoryDirectory) {
  auto store = open();
  std::vector<std::string> namespaces = {"..", "../..", "/", "./.memory-1.tmp", "a/../../b"};
  // Every single byte and every doubled byte, covering "/", ".", NUL and every non-ASCII byte,
  // must map to a plain file name directly inside the memory directory.
  for (int b = 0; b < 256; ++b) {
    namespaces.push_back(std::string(1, static_cast<char>(b)));
    namespaces.push_back(std::string(2, static_cast<char>(b)));
  }
  for (const std::string& ns : namespaces) {
    SCOPED_TRACE(ns);
    const std::string path = store->Path(ns);
    EXPECT_EQ(dirName(path), store->dir());
    const std::string name = baseName(path);
    EXPECT_TRUE(name.ends_with(".md"));
    EXPECT_FALSE(name.starts_with("."));
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name, sanitizeNamespace(ns) + ".md");
  }
}

TEST_F(StoreTest, UsesTheDefaultBoundWhenNoneIsConfigured) {
  struct Case {
    int64_t configured;
    int64_t want;
  };
  // 0 and -5 both fall back to 4096. In every case the directory is "<data_dir>/memory".
  for (const Case& c : {Case{0, 4096}, Case{-5, 4096}, Case{100, 100}}) {
    SCOPED_TRACE(c.configured);
    auto store = open(c.configured);
    EXPECT_EQ(store->maxBytes(), c.want);
    EXPECT_EQ(store->dir(), tmp_.file("memory"));
  }
}

TEST_F(StoreTest, AppendsFoldedDatedEntries) {
  struct Case {
    std::string name;
    std::string existing;  // empty: no file
    std::string note;
    std::string want;
  };
  const Case kCases[] = {
      {"new-file", "", "remember this", entry("2026-12-15", "remember this")},
      {"folded", "", "  alpha   beta\ngamma\t ", entry("2026-12-15", "alpha beta gamma")},
      {"after-lines", "# Notes\n", "x", "# Notes\n" + entry("2026-12-15", "x")},
      // The entry continues a last line that has no newline.
      {"no-newline", "notes", "x", "notes" + entry("2026-12-15", "x")},
  };
  auto store = open();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // With no file written first, the case shows that a missing file is treated as empty.
    if (!c.existing.empty()) tmp_.write("memory/" + c.name + ".md", c.existing);
    ASSERT_TRUE(store->Append(c.name, c.note));
    EXPECT_EQ(store->Read(c.name), c.want);
    // Each file must be 0600 and the directory 0700 whatever the test's umask, since writeAtomic
    // and mkdirAll set those modes.
    EXPECT_EQ(testing::fileMode(memoryFile(c.name + ".md")), 0600u);
  }
  EXPECT_EQ(testing::fileMode(tmp_.file("memory")), 0700u);
  EXPECT_THAT(tempFiles(store->dir()), IsEmpty());
}

TEST_F(StoreTest, RejectsANoteOfOnlyWhiteSpace) {
  auto store = open();
  for (std::string_view note : {"", "   ", " \n\t\r\n "}) {
    auto s = store->Append("ns", note);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "empty note");
  }
  // A rejected note must not create the file; Append fails before it reads or writes anything.
  EXPECT_FALSE(pathExists(memoryFile("ns.md")));
}

TEST_F(StoreTest, CutsALongNoteToHalfTheBound) {
  struct Case {
    std::string name;
    std::string note;
    std::string kept;
  };
  // Half of the 4096 bound is 2048. A note longer than that keeps its first 2048 bytes, or fewer
  // at a character boundary, followed by " […]".
  const Case kCases[] = {
      {"ascii", std::string(3000, 'n'), std::string(2048, 'n')},
      {"exactly half", std::string(2048, 'n'), std::string(2048, 'n')},
      // Byte 2048 is the second byte of the letter at 2047..2048.
      {"split-letter", std::string(2047, 'n') + "\xc3\xa9" + std::string(900, 'n'),
       std::string(2047, 'n')},
  };
  auto store = open();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->Append(c.name, c.note));
    // "exactly half" is not longer than the half bound, so it is stored whole with no suffix.
    const bool cut = c.kept.size() < c.note.size();
    EXPECT_EQ(store->Read(c.name), entry("2026-12-15", cut ? c.kept + " [\u2026]" : c.kept));
  }
}

// "# Notes\n" and 40 old entries: 39 of 100 bytes and one of 92, 4000 bytes.
std::vector<std::string> oldEntries() {
  std::vector<std::string> out;
  for (int i = 0; i < 40; ++i) {
    std::string note = fmt::format("old note {:02d} ", i);
    // Each note is padded so that its whole entry line, newline included, is 100 bytes, or 92 for
    // the last. The padding leaves the "old note NN" prefix in place, which keeps every entry
    // distinct.
    note.resize((i < 39 ? 100 : 92) - kEntryOverhead, 'o');
    out.push_back(entry("2026-12-01", note));
  }
  return out;
}

std::string joinFrom(const std::vector<std::string>& lines, size_t first) {
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) out += lines[i];
  return out;
}

TEST_F(StoreTest, TrimsTheOldestEntriesWhenTheFileOutgrowsTheBound) {
  const std::vector<std::string> old = oldEntries();
  const std::string existing = "# Notes\n" + joinFrom(old, 0);
  ASSERT_EQ(existing.size(), 4000u);
  tmp_.write("memory/ns.md", existing);
  auto store = open();

  // The note is sized so that its entry is 200 bytes, which takes the file from 4000 to 4200
  // bytes.
  const std::string note(200 - kEntryOverhead, 'N');
  ASSERT_TRUE(store->Append("ns", note));
  // 4200 bytes; the marker line takes 51 + 2, so the lines may keep 4043:
  // dropping the two oldest entries leaves 4000.
  const std::string marker = "<!-- memory trimmed to 4096 bytes on 2026-12-15 -->";
  const std::string want =
      "# Notes\n" + joinFrom(old, 2) + entry("2026-12-15", note) + "\n" + marker + "\n";
  EXPECT_EQ(store->Read("ns"), want);
  EXPECT_LE(want.size(), 4096u);

  // A small entry fits and goes after the marker.
  ASSERT_TRUE(store->Append("ns", "small"));
  // 4053 + 23 = 4076 bytes is within the bound, so no trim runs and the old marker stays in place.
  EXPECT_EQ(store->Read("ns"), want + entry("2026-12-15", "small"));

  // The next trim replaces the old marker with one at the end, dated today.
  clock_.set(kDec16);
  // 4076 + 200 bytes is over the bound. The old marker line is dropped, two more old entries go
  // (4224 → 4024 joined bytes), and the empty line before the old marker stays because only "- "
  // lines are removed.
  ASSERT_TRUE(store->Append("ns", note));
  const std::string content = store->Read("ns");
  EXPECT_LE(content.size(), 4096u);
  EXPECT_TRUE(content.starts_with("# Notes\n- 2026-12-01")) << content.substr(0, 40);
  EXPECT_TRUE(content.ends_with(entry("2026-12-15", "small") + entry("2026-12-16", note) + "\n" +
                                "<!-- memory trimmed to 4096 bytes on 2026-12-16 -->\n"));
  // Proves that the earlier marker is gone rather than kept beside the new one.
  EXPECT_EQ(content.find("2026-12-15 -->"), std::string::npos);
}

TEST_F(StoreTest, KeepsHandWrittenLinesEvenOverTheBound) {
  const std::string handwritten = "# My notes\n" + std::string(150, 'h') + "\n";
  tmp_.write("memory/ns.md", handwritten);
  // The bound is 100 bytes, while the file already holds 162 bytes of heading and hand-written
  // text.
  auto store = open(100);
  ASSERT_TRUE(store->Append("ns", "new"));
  // The only "- " line is the new entry itself, so the trim removes it and the file ends up over
  // the bound with just a marker added. Append still reports success.
  EXPECT_EQ(store->Read("ns"),
            handwritten + "\n<!-- memory trimmed to 100 bytes on 2026-12-15 -->\n");
}

TEST_F(StoreTest, NamespacesThatSanitiseAlikeShareAFile) {
  auto store = open();
  ASSERT_TRUE(store->Append("cli:local", "one"));
  // "cli:local" sanitises to "cli_local", so both appends go through the same file and the same
  // lock.
  ASSERT_TRUE(store->Append("cli_local", "two"));
  EXPECT_EQ(store->Path("cli:local"), memoryFile("cli_local.md"));
  EXPECT_EQ(store->Read("cli:local"), entry("2026-12-15", "one") + entry("2026-12-15", "two"));
}

TEST_F(StoreTest, ReadsNothingForANamespaceNeverWritten) {
  auto store = open();
  EXPECT_EQ(store->Read("never"), "");
  EXPECT_THAT(store->Namespaces(), IsEmpty());
}

TEST_F(StoreTest, ListsNamespacesInOrder) {
  auto store = open();
  ASSERT_TRUE(store->Append("zeta", "z"));
  ASSERT_TRUE(store->Append("telegram:42", "t"));
  ASSERT_TRUE(store->Seed("alpha", "a"));
  // Skipped because only "*.md" entries count. The "telegram:42" namespace is listed by its
  // sanitised stem, "telegram_42".
  tmp_.write("memory/notes.txt", "not memory");
  EXPECT_THAT(store->Namespaces(), ElementsAre("alpha", "telegram_42", "zeta"));
}

TEST_F(StoreTest, LeavesAnUnreadableFileAlone) {
  // A directory where the file should be cannot be read as a file (this
  // also holds for root, unlike a file without read permission).
  ASSERT_TRUE(mkdirAll(memoryFile("ns.md/keep")));
  auto store = open();
  auto s = store->Append("ns", "note");
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(ErrorKind::kNotFound));
  EXPECT_TRUE(pathExists(memoryFile("ns.md/keep")));
  EXPECT_THAT(tempFiles(store->dir()), IsEmpty());
}

TEST_F(StoreTest, SeedsCutToTheBound) {
  const std::string marker = "\n<!-- imported memory truncated to 4096 bytes -->\n";
  // With the bound at 4096, seedLocked keeps 4096 - 50 = 4046 bytes of the text and then adds the
  // marker, giving exactly 4096.
  ASSERT_EQ(marker.size(), 50u);
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"short", "# Imported\nnotes\n", "# Imported\nnotes\n"},
      {"exactly the bound", std::string(4096, 's'), std::string(4096, 's')},
      {"long", std::string(10000, 's'), std::string(4046, 's') + marker},
      // Byte 4046 is inside the euro sign at 4045..4047.
      {"split-character", std::string(4045, 's') + "\xe2\x82\xac" + std::string(6000, 's'),
       std::string(4045, 's') + marker},
  };
  auto store = open();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case replaces existing content, showing that Seed overwrites whatever is there rather
    // than appending to it.
    tmp_.write("memory/" + c.name + ".md", "previous content\n");
    ASSERT_TRUE(store->Seed(c.name, c.text));
    EXPECT_EQ(store->Read(c.name), c.want);
  }
}

// Seeding never costs the operator a note: only a missing or empty file is
// seeded, and "default" not while an older MEMORY.md still waits to move in.
TEST_F(StoreTest, SeedsOnlyANamespaceThatHoldsNothing) {
  using Seeding = Store::Seeding;
  struct Case {
    std::string name;
    std::string ns;
    std::function<void(testing::TempDir&)> prepare;
    Seeding want;
    std::string content;  // of the namespace's file afterwards
  };
  const Case kCases[] = {
      {"no file", "ns", [](testing::TempDir&) {}, Seeding::kSeeded, "imported"},
      {"an empty file", "ns", [](testing::TempDir& d) { d.write("memory/ns.md", ""); },
       Seeding::kSeeded, "imported"},
      {"a file with notes", "ns", [](testing::TempDir& d) { d.write("memory/ns.md", "- mine\n"); },
       Seeding::kHoldsNotes, "- mine\n"},
      {"a link to an empty file", "ns",
       [](testing::TempDir& d) {
         d.write("elsewhere.md", "");
         ASSERT_TRUE(mkdirAll(d.file("memory")));
         // lstat sees a link and not a regular file, so SeedIfEmpty leaves it alone. Read follows
         // the link and finds the empty target.
         ASSERT_EQ(::symlink("../elsewhere.md", d.file("memory/ns.md").c_str()), 0);
       },
       Seeding::kHoldsNotes, ""},
      // The old file cannot move in while the new one exists, even empty.
      {"an older file waiting", "default",
       [](testing::TempDir& d) {
         // Because default.md exists, New does not move MEMORY.md, so it is still waiting when
         // SeedIfEmpty runs.
         d.write("memory/default.md", "");
         d.write("MEMORY.md", "- old\n");
       },
       Seeding::kLegacyWaiting, ""},
      {"an older file beside another namespace", "ns",
       [](testing::TempDir& d) {
         d.write("memory/default.md", "");
         d.write("MEMORY.md", "- old\n");
       },
       Seeding::kSeeded, "imported"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    c.prepare(dir);
    // A separate store per case, because New's legacy move must run after prepare has laid out the
    // directory.
    auto store = Store::New(dir.path(), 0, clock_);
    auto got = store->SeedIfEmpty(c.ns, "imported");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(store->Read(c.ns), c.content);
  }
}

TEST_F(StoreTest, TheLegacyFileLiesInTheDataDirectory) {
  EXPECT_EQ(open()->legacyPath(), tmp_.file("MEMORY.md"));
}

TEST_F(StoreTest, SeedsOnlyTheMarkerWhenItAloneExceedsTheBound) {
  auto store = open(10);
  // The marker alone is longer than 10 bytes, so keep clamps to 0 and the file holds only the
  // marker, which exceeds the bound.
  ASSERT_TRUE(store->Seed("ns", "more than ten bytes"));
  EXPECT_EQ(store->Read("ns"), "\n<!-- imported memory truncated to 10 bytes -->\n");
}

TEST_F(StoreTest, MovesAnOlderMemoryFileIntoTheDefaultNamespace) {
  tmp_.write("MEMORY.md", "# Old notes\n- kept\n");
  auto store = open();
  // The old file is deleted only after default.md has been written.
  EXPECT_FALSE(pathExists(tmp_.file("MEMORY.md")));
  EXPECT_EQ(store->Read("default"), "# Old notes\n- kept\n");
  EXPECT_EQ(testing::fileMode(memoryFile("default.md")), 0600u);
  EXPECT_EQ(testing::fileMode(tmp_.file("memory")), 0700u);
}

TEST_F(StoreTest, LeavesBothFilesWhenTheDefaultNamespaceExists) {
  tmp_.write("MEMORY.md", "old\n");
  tmp_.write("memory/default.md", "current\n");
  auto store = open();
  // An empty namespace sanitises to "default", so Read("") returns the current file, which the
  // move did not overwrite.
  EXPECT_EQ(tmp_.read("MEMORY.md"), "old\n");
  EXPECT_EQ(store->Read(""), "current\n");
}

TEST_F(StoreTest, KeepsTheOlderFileWhenTheMoveFails) {
  tmp_.write("MEMORY.md", "old\n");
  // A file named "memory" makes mkdirAll fail, so moveLegacyFile returns early and keeps the old
  // file.
  tmp_.write("memory", "a file where the directory should be\n");
  auto store = open();
  EXPECT_EQ(tmp_.read("MEMORY.md"), "old\n");
}

TEST_F(StoreTest, CreatesNothingWithoutAnOlderFile) {
  auto store = open();
  // With no MEMORY.md, New returns before it creates the directory; the directory is made on the
  // first write.
  EXPECT_FALSE(pathExists(tmp_.file("memory")));
}

TEST(WriteAtomicTest, ReplacesTheFileWithMode0600WhateverTheUmask) {
  testing::TempDir tmp;
  const std::string path = tmp.file("sub/dir/file.md");
  tmp.write("sub/dir/other.md", "x");  // a neighbour the write must not touch
  // Files would be created read-only under this umask.
  const mode_t old_umask = ::umask(0277);
  auto first = writeAtomic(path, "first");
  auto second = writeAtomic(path, "second");
  ::umask(old_umask);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(tmp.read("sub/dir/file.md"), "second");
  EXPECT_EQ(testing::fileMode(path), 0600u);
  EXPECT_EQ(tmp.read("sub/dir/other.md"), "x");
  EXPECT_THAT(tempFiles(tmp.file("sub/dir")), IsEmpty());
}

TEST(WriteAtomicTest, CreatesMissingDirectoriesPrivately) {
  testing::TempDir tmp;
  ASSERT_TRUE(writeAtomic(tmp.file("a/b/file.md"), "data"));
  EXPECT_EQ(tmp.read("a/b/file.md"), "data");
  EXPECT_EQ(testing::fileMode(tmp.file("a")), 0700u);
  EXPECT_EQ(testing::fileMode(tmp.file("a/b")), 0700u);
}

TEST(WriteAtomicTest, RemovesTheTemporaryFileWhenTheRenameFails) {
  testing::TempDir tmp;
  // A non-empty directory cannot be replaced by a file.
  tmp.write("target/inside", "x");
  // The rename fails because a non-empty directory stands at the target. The test then checks that
  // the temporary file was removed and the directory's contents are untouched.
  auto s = writeAtomic(tmp.file("target"), "data");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr("rename"));
  EXPECT_EQ(tmp.read("target/inside"), "x");
  EXPECT_THAT(tempFiles(tmp.path()), IsEmpty());
}

TEST(WriteAtomicTest, FailsWhenTheDirectoryCannotBeCreated) {
  testing::TempDir tmp;
  tmp.write("blocker", "a file");
  // mkdirAll fails on the plain file "blocker", so no write is attempted and the file keeps its
  // contents.
  auto s = writeAtomic(tmp.file("blocker/file.md"), "data");
  ASSERT_FALSE(s);
  EXPECT_EQ(tmp.read("blocker"), "a file");
}

// Many threads append to one store while readers look at the file directly:
// every entry must arrive, and every look must find a whole file (complete
// lines, each a well-formed entry).
TEST_F(StoreTest, ConcurrentAppendsKeepEveryEntryAndAWholeFile) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 25;
  // A 1 MiB bound, so 200 short entries never trigger a trim that would remove some of them.
  auto store = open(1 << 20);
  const std::string path = store->Path("shared");
  // The writers plus both readers, so every thread starts at the same moment and the reads overlap
  // the writes.
  std::latch start(kWriters + 2);
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> looks{0};
  std::atomic<bool> torn{false};

  auto checkWhole = [&](const std::string& content) {
    if (content.empty()) return;  // not created yet
    // A read that landed mid-write would show as a missing final newline or as a line that is not
    // a whole entry.
    if (!content.ends_with('\n')) torn = true;
    std::vector<std::string_view> lines = splitString(content, '\n');
    lines.pop_back();  // the empty piece after the last "\n"
    for (std::string_view line : lines) {
      if (!line.starts_with("- 2026-12-15 \u2014 writer ")) torn = true;
    }
    looks.fetch_add(1);
  };
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_TRUE(store->Append("shared", fmt::format("writer {} entry {}", w, i)));
      }
      writers_left.fetch_sub(1);
    });
  }
  // One reader bypasses the store's lock and reads the file as another
  // process would; the other reads through the store.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    while (writers_left.load() > 0) {
      auto content = readFile(path);
      checkWhole(content ? *content : "");
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    while (writers_left.load() > 0) checkWhole(store->Read("shared"));
  });
  threads.clear();  // joins

  EXPECT_FALSE(torn.load());
  EXPECT_GT(looks.load(), 0);
  const std::string content = store->Read("shared");
  std::vector<std::string_view> lines = splitString(content, '\n');
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  const std::multiset<std::string> seen(lines.begin(), lines.end());
  // With the count of each expected entry checked below, exactly 200 lines means none was lost or
  // duplicated.
  EXPECT_EQ(seen.size(), size_t{kWriters * kPerWriter});
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      EXPECT_EQ(seen.count(fmt::format("- 2026-12-15 \u2014 writer {} entry {}", w, i)), 1u);
    }
  }
  EXPECT_THAT(tempFiles(store->dir()), IsEmpty());
}

}  // namespace
}  // namespace zelko::memory
