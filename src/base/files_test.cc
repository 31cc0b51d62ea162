// File helpers are tested on real files in a temporary directory: modes,
// links and leftover temporary files are exactly what the callers rely on.

#include "base/files.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/file_mode.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

using testing::fileMode;
using testing::TempDir;

// Lists `dir` with the helper under test. A failed listing is recorded as a test failure, but an
// empty vector is still returned so the comparison that follows fails instead of crashing.
std::vector<std::string> entries(const std::string& dir) {
  Result<std::vector<std::string>> names = listDirectory(dir);
  EXPECT_TRUE(names.has_value());
  return names ? *names : std::vector<std::string>{};
}

// Fixes the umask so that the modes the helpers ask for are the modes seen.
class FilesTest : public ::testing::Test {
 protected:
  // The previous mask is kept for TearDown. Under 022 only group and other write bits are cleared,
  // so the 0700, 0750, 0600 and 0640 modes the tests ask for come through unchanged.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  TempDir tmp_;

 private:
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, MkdirAllCreatesEveryMissingLevelWithTheMode) {
  struct Case {
    std::string rel;
    mode_t mode;
    std::vector<std::string> created;
  };
  // Each case lists every directory that must exist afterwards with exactly the requested mode.
  // "e/f/" has a trailing slash and "g//h/./i" a doubled slash and a dot. "j/../k" expects "j"
  // itself to be created on the way, so the ".." is walked through a real directory rather than
  // removed from the text.
  const Case kCases[] = {
      {"a", 0700, {"a"}},           {"b/c/d", 0700, {"b", "b/c", "b/c/d"}},
      {"e/f/", 0750, {"e", "e/f"}}, {"g//h/./i", 0700, {"g", "g/h", "g/h/i"}},
      {"j/../k", 0700, {"j", "k"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    Status s = mkdirAll(tmp_.file(c.rel), c.mode);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    for (const std::string& dir : c.created) {
      // The type is checked separately with stat, because a permission mode alone cannot tell a
      // directory from a file with the same bits.
      EXPECT_EQ(fileMode(tmp_.file(dir)), c.mode) << dir;
      struct stat st {};
      ASSERT_EQ(::stat(tmp_.file(dir).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    }
  }
}

TEST_F(FilesTest, MkdirAllLeavesExistingDirectoriesAlone) {
  // 0755 is set directly and survives the fixture's umask. mkdirAll asked for 0700 must not chmod
  // an existing directory, neither when it is the target nor when it is the parent of a new one.
  ASSERT_EQ(::mkdir(tmp_.file("open").c_str(), 0755), 0);
  ASSERT_TRUE(mkdirAll(tmp_.file("open"), 0700).has_value());
  EXPECT_EQ(fileMode(tmp_.file("open")), 0755u);
  ASSERT_TRUE(mkdirAll(tmp_.file("open/inner"), 0700).has_value());
  EXPECT_EQ(fileMode(tmp_.file("open")), 0755u);
  EXPECT_EQ(fileMode(tmp_.file("open/inner")), 0700u);
  // The temporary directory already exists, so this call creates nothing and must still succeed.
  EXPECT_TRUE(mkdirAll(tmp_.path(), 0700).has_value());
}

TEST_F(FilesTest, MkdirAllFailsWhenAFileIsInTheWay) {
  tmp_.write("file", "x");
  // Every path fails at its first component, "file". The error must name that component, even when
  // the requested path lies two levels below it.
  const char* kPaths[] = {"file", "file/sub", "file/sub/deeper"};
  for (const char* rel : kPaths) {
    SCOPED_TRACE(rel);
    Status s = mkdirAll(tmp_.file(rel), 0700);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find(tmp_.file("file")), std::string::npos)
        << s.error().message();
  }
  EXPECT_EQ(tmp_.read("file"), "x");
}

TEST_F(FilesTest, ReadFileReturnsEveryByte) {
  // A 1 MiB pattern of i*31 % 251 (i = 9 gives 279 - 251 = 28). It repeats every 251 bytes, which
  // no power-of-two buffer size lines up with, so a lost or doubled chunk changes the content.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  tmp_.write("big", data);
  tmp_.write("empty", "");
  Result<std::string> got = readFile(tmp_.file("big"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, data);
  EXPECT_EQ(readFile(tmp_.file("empty")).value(), "");

  // The link's text "big" is relative and resolves against the link's own directory.
  ASSERT_EQ(::symlink("big", tmp_.file("link").c_str()), 0);
  EXPECT_EQ(readFile(tmp_.file("link")).value().size(), data.size());  // links are followed
}

TEST_F(FilesTest, ReadFileLimitedStopsAtTheLimit) {
  tmp_.write("f", "hello world");
  EXPECT_EQ(readFileLimited(tmp_.file("f"), 5).value(), "hello");
  // A zero limit yields an empty string, not an error. A limit above the size (100 against 11)
  // returns the whole file.
  EXPECT_EQ(readFileLimited(tmp_.file("f"), 0).value(), "");
  EXPECT_EQ(readFileLimited(tmp_.file("f"), 100).value(), "hello world");
}

// A pipe hands its bytes over as they come: the first read returns only
// what the writer had written, and the reading goes on to the cap.
TEST_F(FilesTest, ReadUpToReadsOnThroughShortReadsToTheCapAndAppends) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  ASSERT_TRUE(writeAll(write_end.get(), "abc"));
  std::thread writer([&] {
    // The rest goes in only once the reader has taken "abc", so its first
    // read is a short one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // `queued` starts at 1 so that a failing ioctl leaves it non-zero and the check below reports
    // it. The 30-second deadline keeps the writer from spinning for ever if the reader never
    // drains the pipe.
    int queued = 1;
    // FIONREAD gives the bytes still queued in the pipe. Zero means the reader has taken "abc" and
    // is waiting for more.
    while (::ioctl(read_end.get(), FIONREAD, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(queued, 0);
    EXPECT_TRUE(writeAll(write_end.get(), "defgh"));
    // Closing the write end gives the second readUpTo below an end of file after "gh", instead of
    // leaving it blocked.
    write_end.reset();
  });
  // `out` starts non-empty to show that readUpTo appends instead of replacing.
  std::string out = "x";
  // The cap counts bytes added, not the size of `out`: "x" plus 6 read bytes ("abc", then "def")
  // gives "xabcdef".
  Status s = readUpTo(read_end.get(), 6, out, "pipe");
  writer.join();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(out, "xabcdef");
  // What lies past the cap is left unread.
  std::string rest;
  ASSERT_TRUE(readUpTo(read_end.get(), 100, rest, "pipe"));
  EXPECT_EQ(rest, "gh");
}

TEST_F(FilesTest, ReadUpToNamesTheStepAndPathWhenAReadFails) {
  // A directory opens for reading, but read(2) on it fails with EISDIR, so the error comes from
  // the read step, not the open.
  UniqueFd dir(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  std::string out = "kept";
  Status s = readUpTo(dir.get(), 10, out, "the/dir");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read the/dir: is a directory");
  // No byte arrived before the failure, so `out` holds only what it held before.
  EXPECT_EQ(out, "kept");
}

TEST_F(FilesTest, ReadFileErrorsNameTheStepPathAndKind) {
  Result<std::string> missing = readFile(tmp_.file("missing"));
  ASSERT_FALSE(missing.has_value());
  // The message has the form "open PATH: <errno text>". The kind and the raw errno are checked
  // separately because callers branch on those.
  EXPECT_EQ(missing.error().message(),
            "open " + tmp_.file("missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().errnum(), ENOENT);

  // A directory fails as a read, as openRegularFile describes, not as "not a regular file".
  Result<std::string> dir = readFile(tmp_.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "read " + tmp_.path() + ": is a directory");

  if (::geteuid() != 0) {  // root reads anything
    // Mode 0000 denies even the owner, except root, which is skipped above.
    tmp_.write("secret", "x", 0000);
    Result<std::string> denied = readFile(tmp_.file("secret"));
    ASSERT_FALSE(denied.has_value());
    EXPECT_TRUE(denied.error().is(ErrorKind::kPermission));
  }
}

TEST_F(FilesTest, ReadFileRefusesWhatIsNotARegularFileWithoutBlocking) {
  // A FIFO with no writer would block a plain open(2) for ever; a device would
  // stream without end. Both must fail at once.
  std::string fifo = tmp_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = tmp_.path() + "/zero";
  // readFile follows links, so this path reaches a character device that never reaches end of
  // file.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& path : {fifo, zero}) {
    SCOPED_TRACE(path);
    Result<std::string> content = readFile(path);
    ASSERT_FALSE(content.has_value());
    // The message names the path as given, here the link, not the device it points to.
    EXPECT_EQ(content.error().message(), "open " + path + ": not a regular file");
    EXPECT_TRUE(content.error().is(ErrorKind::kInvalidArgument));
    // With a cap of 10 a read of the device would end anyway, so this shows the regular-file check
    // runs regardless of a cap.
    EXPECT_FALSE(readFileLimited(path, 10).has_value());
  }
  // Opening the FIFO directly also fails, and returns at once although no writer exists.
  Result<UniqueFd> fd = openRegularFile(fifo, O_RDONLY);
  EXPECT_FALSE(fd.has_value());
}

TEST_F(FilesTest, OpenRegularFileHandsBackABlockingDescriptor) {
  std::string path = tmp_.path() + "/f";
  ASSERT_TRUE(writeFileInPlace(path, "x").has_value());
  Result<UniqueFd> fd = openRegularFile(path, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  // The non-blocking open must be undone before the descriptor is handed back. The FD_CLOEXEC
  // check below shows that O_CLOEXEC was added.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FilesTest, WriteAllAndPreadAllMoveEveryByte) {
  // O_EXCL guarantees a fresh, empty file.
  Result<UniqueFd> fd = openFile(tmp_.file("f"), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  // 300000 bytes of 'z' with one marker. Reading 10 bytes from 12340 covers 12340 to 12349, which
  // puts the 'A' at index 5: "zzzzzAzzzz".
  std::string data(300000, 'z');
  data[12345] = 'A';
  ASSERT_TRUE(writeAll(fd->get(), data).has_value());
  std::string back(10, '\0');
  EXPECT_EQ(preadAll(fd->get(), back.data(), 10, 12340).value(), 10u);
  EXPECT_EQ(back, "zzzzzAzzzz");
  // Starting at 299995 leaves 300000 - 299995 = 5 bytes. A short count at end of file is a
  // success, and an offset past the end yields 0.
  EXPECT_EQ(preadAll(fd->get(), back.data(), 10, 299995).value(), 5u);  // end of file
  EXPECT_EQ(preadAll(fd->get(), back.data(), 10, 400000).value(), 0u);
  // Descriptor -1 must come back as an error, not a silent success.
  EXPECT_FALSE(writeAll(-1, "x").has_value());
}

TEST_F(FilesTest, WriteFileInPlaceCreatesOrTruncatesKeepingTheMode) {
  ASSERT_TRUE(writeFileInPlace(tmp_.file("new"), "fresh", 0600).has_value());
  EXPECT_EQ(tmp_.read("new"), "fresh");
  EXPECT_EQ(fileMode(tmp_.file("new")), 0600u);

  // The existing file keeps 0640 although 0600 is asked. Truncation removes the longer old tail.
  tmp_.write("old", "a much longer old content", 0640);
  ASSERT_TRUE(writeFileInPlace(tmp_.file("old"), "short", 0600).has_value());
  EXPECT_EQ(tmp_.read("old"), "short");
  EXPECT_EQ(fileMode(tmp_.file("old")), 0640u);
}

TEST_F(FilesTest, ReplaceFileAtomicLeavesOnlyTheTargetWithItsMode) {
  // Unlike writeFileInPlace, the replacement ends with the requested 0600 over the old 0644,
  // because a new file takes the place of the old one.
  tmp_.write("ledger.json", "old", 0644);
  ASSERT_TRUE(replaceFileAtomic(tmp_.file("ledger.json"), "new", 0600));
  EXPECT_EQ(tmp_.read("ledger.json"), "new");
  EXPECT_EQ(fileMode(tmp_.file("ledger.json")), 0600u);
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"ledger.json"});

  // Leftovers of an earlier crash neither stop a replacement nor get touched.
  tmp_.write(".ledger.json-1.tmp", "stale stale stale", 0666);
  ASSERT_TRUE(replaceFileAtomic(tmp_.file("ledger.json"), "v3", 0600));
  EXPECT_EQ(tmp_.read("ledger.json"), "v3");
  EXPECT_EQ(tmp_.read(".ledger.json-1.tmp"), "stale stale stale");
  // Names sort bytewise, so the leading '.' (0x2E) comes before 'l'.
  EXPECT_EQ(entries(tmp_.path()), (std::vector<std::string>{".ledger.json-1.tmp", "ledger.json"}));
}

TEST_F(FilesTest, ReplaceFileAtomicSetsTheModeWhateverTheUmask) {
  // Files would be created read-only, or readable by all, under these.
  for (mode_t mask : {mode_t{0277}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // The mask is changed only around the two calls under test.
    const mode_t old_umask = ::umask(mask);
    Status s = replaceFileAtomic(tmp_.file("private"), "secret", 0600);
    Status t = replaceFileAtomic(tmp_.file("shared"), "public", 0644);
    ::umask(old_umask);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(fileMode(tmp_.file("private")), 0600u);
    EXPECT_EQ(fileMode(tmp_.file("shared")), 0644u);
  }
}

TEST_F(FilesTest, ReplaceFileAtomicNamesItsTemporaryFileByThePrefix) {
  // The rename is made to fail so that the temporary file can be seen to go;
  // its name is checked through the error, which names it.
  tmp_.write("target/keep", "x");  // a non-empty directory cannot be renamed over
  Status s = replaceFileAtomic(tmp_.file("target"), "data", 0600, ".memory-");
  ASSERT_FALSE(s);
  // The rename error names the temporary file first. It must lie in the target's directory and
  // start with the given prefix.
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr("rename " + tmp_.path() + "/.memory-"));
  // The temporary name ends in ".tmp", followed by the target path.
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr(".tmp " + tmp_.file("target") + ": "));
  s = replaceFileAtomic(tmp_.file("target"), "data", 0600);
  ASSERT_FALSE(s);
  // The default prefix is "." + baseName("target") + "-", giving ".target-".
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr("rename " + tmp_.path() + "/.target-"));
  // Neither failed call left its temporary file behind.
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, ReplaceFileAtomicRemovesTheTemporaryFileOnFailure) {
  tmp_.write("target/keep", "x");
  EXPECT_FALSE(replaceFileAtomic(tmp_.file("target"), "data", 0600).has_value());
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"target"});
  // The directory that blocked the rename keeps its contents.
  EXPECT_EQ(entries(tmp_.file("target")), std::vector<std::string>{"keep"});
  // The directory is not created.
  EXPECT_FALSE(replaceFileAtomic(tmp_.file("missing/notes.md"), "data", 0600).has_value());
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"target"});
}

// A link at the target is replaced, not written through: the file it points to
// keeps its content.
TEST_F(FilesTest, ReplaceFileAtomicReplacesALinkAtTheTargetNotItsTarget) {
  tmp_.write("elsewhere", "theirs");
  // The link's target is absolute, so the replacement cannot confuse it with a sibling of the
  // link.
  ASSERT_EQ(::symlink(tmp_.file("elsewhere").c_str(), tmp_.file("notes.md").c_str()), 0);
  ASSERT_TRUE(replaceFileAtomic(tmp_.file("notes.md"), "ours", 0600));
  EXPECT_EQ(tmp_.read("elsewhere"), "theirs");
  auto st = lstatPath(tmp_.file("notes.md"));
  ASSERT_TRUE(st.has_value());
  // lstat shows a regular file now stands where the link was.
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(tmp_.read("notes.md"), "ours");
}

TEST_F(FilesTest, ConcurrentReplacementsEachLeaveAWholeFile) {
  // 4 threads each replace the file 50 times with 4096 copies of their own letter, 'a' to 'd'.
  constexpr int kThreads = 4, kRounds = 50;
  const std::string path = tmp_.file("shared");
  // Atomic because several threads may set it.
  std::atomic<bool> torn{false};
  {
    // jthreads join when this block ends, so the checks below run only after every thread is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string mine(4096, static_cast<char>('a' + t));
        for (int i = 0; i < kRounds; ++i) {
          EXPECT_TRUE(replaceFileAtomic(path, mine, 0600));
          auto back = readFile(path);
          // A torn read shows as a failure, a wrong size or mixed letters. find_first_not_of on
          // the first byte catches any mixing.
          if (!back || back->size() != 4096 ||
              back->find_first_not_of((*back)[0]) != std::string::npos) {
            torn = true;
          }
        }
      });
    }
  }
  EXPECT_FALSE(torn.load());
  // Only the target remains, so no thread left a temporary file behind even under contention.
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"shared"});
}

TEST_F(FilesTest, OpenNoFollowRefusesASymbolicLink) {
  tmp_.write("real", "content");
  ASSERT_EQ(::symlink("real", tmp_.file("link").c_str()), 0);
  Result<UniqueFd> direct = openNoFollow(tmp_.file("real"), O_RDONLY);
  ASSERT_TRUE(direct.has_value()) << direct.error().message();

  Result<UniqueFd> via_link = openNoFollow(tmp_.file("link"), O_RDONLY);
  ASSERT_FALSE(via_link.has_value());
  // A link as the last component fails with ELOOP, and the message starts with the open step and
  // the path.
  EXPECT_EQ(via_link.error().errnum(), ELOOP);
  EXPECT_TRUE(via_link.error().message().starts_with("open " + tmp_.file("link") + ": "));

  // Even with O_CREAT|O_TRUNC the link is refused, so the file it points to is not truncated.
  Result<UniqueFd> create = openNoFollow(tmp_.file("link"), O_WRONLY | O_CREAT | O_TRUNC);
  EXPECT_FALSE(create.has_value());
  EXPECT_EQ(tmp_.read("real"), "content");

  EXPECT_TRUE(openFile(tmp_.file("link"), O_RDONLY).has_value());  // openFile follows
}

TEST_F(FilesTest, UniqueFdClosesOnceAndTransfersOwnership) {
  // F_GETFD fails on a descriptor that is not open.
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw;
  {
    Result<UniqueFd> fd = openFile(tmp_.file("f"), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd.has_value());
    raw = fd->get();
    EXPECT_TRUE(fd->valid());
    EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);
    UniqueFd moved(std::move(*fd));
    // The moved-from owner is left empty, so its destructor closes nothing.
    EXPECT_FALSE(fd->valid());
    EXPECT_EQ(moved.get(), raw);
    UniqueFd assigned;
    // Moving into an empty owner closes nothing, so the descriptor stays open.
    assigned = std::move(moved);
    EXPECT_TRUE(isOpen(raw));
  }
  // Leaving the block closes it through `assigned`, the one owner left.
  EXPECT_FALSE(isOpen(raw));

  UniqueFd owner(::open(tmp_.file("f").c_str(), O_RDONLY));
  // release gives up ownership, so no destructor closes the descriptor and the test closes it
  // itself.
  int released = owner.release();
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST_F(FilesTest, StatHelpersTellLinksFromTargets) {
  // A dangling link: lstat sees the link itself, while stat follows it to nothing and reports
  // kNotFound.
  ASSERT_EQ(::symlink("nowhere", tmp_.file("dangling").c_str()), 0);
  EXPECT_TRUE(pathExists(tmp_.file("dangling")));
  EXPECT_TRUE(lstatPath(tmp_.file("dangling")).has_value());
  Result<struct stat> st = statPath(tmp_.file("dangling"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrorKind::kNotFound));
  EXPECT_TRUE(st.error().message().starts_with("stat " + tmp_.file("dangling")));
  EXPECT_FALSE(pathExists(tmp_.file("nothing")));
  // The lstat error carries its own step name, so the two helpers' messages are told apart.
  EXPECT_TRUE(lstatPath(tmp_.file("nothing")).error().message().starts_with("lstat "));
}

TEST_F(FilesTest, ListDirectorySortsNamesWithoutDotEntries) {
  // The sort is bytewise: '.' (0x2E) comes before 'C' (0x43), which comes before 'a' (0x61), and
  // "a" precedes "a.tmp" as its prefix.
  for (const char* name : {"b", "a", "C", ".hidden", "a.tmp"}) tmp_.write(name, "");
  ASSERT_EQ(::mkdir(tmp_.file("dir").c_str(), 0700), 0);
  EXPECT_EQ(entries(tmp_.path()),
            (std::vector<std::string>{".hidden", "C", "a", "a.tmp", "b", "dir"}));
  Result<std::vector<std::string>> missing = listDirectory(tmp_.file("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
}

TEST(PathTextTest, CleanPathIsLexical) {
  struct Case {
    std::string_view in, want;
  };
  // Empty input gives ".". ".." at the root stays at the root ("/../x" becomes "/x"), but a
  // relative path keeps its leading "..". "abc/def/../../.." pops "def" and "abc" and keeps the
  // last "..".
  const Case kCases[] = {
      {"", "."},         {".", "."},
      {"./", "."},       {"/", "/"},
      {"//", "/"},       {"a//b/./c/..", "a/b"},
      {"/../x", "/x"},   {"/a/b/../../..", "/"},
      {"a/../..", ".."}, {"../a/../b", "../b"},
      {"a/b/", "a/b"},   {"abc/def/../../..", ".."},
      {"a/./", "a"},     {"/a/./b/", "/a/b"},
      {"..", ".."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(PathTextTest, JoinDirAndBaseName) {
  struct JoinCase {
    std::string_view a, b, want;
  };
  // The join is cleaned, so "a/b" + "../c" gives "a/c". An empty side leaves the other as it is.
  const JoinCase kJoins[] = {
      {"a", "b", "a/b"}, {"/x/", "y", "/x/y"},   {"a", "", "a"},
      {"", "b", "b"},    {"a/b", "../c", "a/c"},
  };
  for (const JoinCase& c : kJoins) {
    SCOPED_TRACE(std::string(c.a) + " + " + std::string(c.b));
    EXPECT_EQ(joinPath(c.a, c.b), c.want);
  }
  struct SplitCase {
    std::string_view in, dir, base;
  };
  // A trailing slash is ignored by baseName ("a/b/" gives "b"), while dirName gives "a/b". Both ""
  // and "/" return themselves from both functions, with "" read as ".".
  const SplitCase kSplits[] = {
      {"a/b/c", "a/b", "c"}, {"c", ".", "c"},      {"/c", "/", "c"},
      {"/", "/", "/"},       {"a/b/", "a/b", "b"}, {"", ".", "."},
  };
  for (const SplitCase& c : kSplits) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dirName(c.in), c.dir);
    EXPECT_EQ(baseName(c.in), c.base);
  }
}

TEST_F(FilesTest, AbsolutePathResolvesAgainstTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is saved and restored.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  Result<std::string> rel = absolutePath("x/../y/./z");
  Result<std::string> abs = absolutePath("/a/./b/../c");
  // It is restored before any ASSERT can return early and leave the process inside the temporary
  // directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(rel.has_value());
  // mkdtemp may sit below a linked directory; compare with what getcwd saw there.
  char real[4096];
  ASSERT_NE(::realpath(tmp_.path().c_str(), real), nullptr);
  // "x/../y/./z" cleans to "y/z" below the working directory. The absolute input is only cleaned:
  // "/a/./b/../c" gives "/a/c".
  EXPECT_EQ(*rel, std::string(real) + "/y/z");
  EXPECT_EQ(abs.value(), "/a/c");
}

// Links are resolved in the part that exists; the part that does not is
// appended as written, so a directory about to be created is placed where it
// will really be.
TEST_F(FilesTest, ResolvedPathFollowsLinksInTheExistingPart) {
  char real[4096];
  // The root comes from realpath so that the expected values hold even when the temporary
  // directory lies below a link.
  ASSERT_NE(::realpath(tmp_.path().c_str(), real), nullptr);
  const std::string root = real;
  ASSERT_TRUE(mkdirAll(root + "/data/inner"));
  ASSERT_EQ(::symlink((root + "/data").c_str(), (root + "/link").c_str()), 0);
  // The cases cover a trailing slash dropped after the link resolves, and a non-existent tail
  // ("new/deeper") appended to the resolved link. "link/../data" lands back in "data/inner", and
  // "absent/x" has no existing part below the root.
  struct Case {
    std::string path, want;
  } cases[] = {
      {root + "/link", root + "/data"},
      {root + "/link/inner/", root + "/data/inner"},
      {root + "/link/new/deeper", root + "/data/new/deeper"},
      {root + "/link/../data/./inner", root + "/data/inner"},
      {root + "/absent/x", root + "/absent/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolvedPath(c.path), c.want) << c.path;
}

TEST(PathTextTest, PathWithinNeedsAWholeComponent) {
  // An equal path counts as within, and the root contains everything.
  EXPECT_TRUE(pathWithin("/a/b", "/a/b"));
  EXPECT_TRUE(pathWithin("/a/b/c", "/a/b"));
  EXPECT_TRUE(pathWithin("/x", "/"));
  // A sibling sharing a name prefix is outside, and so is an outer path deeper than the inner one.
  EXPECT_FALSE(pathWithin("/a/bc", "/a/b"));
  EXPECT_FALSE(pathWithin("/a", "/a/b"));
}

TEST(HomeDirTest, ComesFromHome) {
  // HOME is set only for this scope. set(std::nullopt) unsets it, and homeDir then returns an
  // empty string, not an error.
  testing::ScopedEnv home("HOME", "/home/operator");
  EXPECT_EQ(homeDir(), "/home/operator");
  home.set(std::nullopt);
  EXPECT_EQ(homeDir(), "");
}

}  // namespace
}  // namespace zelko
