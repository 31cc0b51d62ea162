/*
 * Tests read_file, write_file, remember and the Workspace path rules under them. FileToolsTest
 * builds one temporary tree in SetUp with plain files, links of every placement, a FIFO and a
 * socket. Each of its tests runs once per Workspace::Opener, so both openers must give the same
 * texts. Expected texts write the workspace root as "WS" and withRoot fills it in. The
 * WorkspaceTest cases call Workspace directly, and RememberTest works against a memory::Store kept
 * in its own temporary directory.
 */
#include "tools/file_tools.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace zelko::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The refusal names only the link's own element, not the path leading to it:
// "dir/link_mid/inner.txt" is reported as "link_mid".
std::string linkMessage(std::string_view element) {
  return fmt::format(
      "path escapes workspace: \"{}\" is a symlink and zelko does not follow symlinks out of the "
      "workspace",
      element);
}

// Masking with 07777 keeps the permission and special bits and drops the file type. A failed
// lookup gives 0, which none of the expected modes equals.
mode_t modeOf(const std::string& path) {
  auto st = lstatPath(path);
  return st ? (st->st_mode & 07777) : 0;
}

// A workspace with every kind of thing a path can meet, and a directory
// outside it holding a secret that must stay out of reach.
class FileToolsTest : public ::testing::TestWithParam<Workspace::Opener> {
 protected:
  void SetUp() override {
    // A umask of 022 leaves 0700 and 0600 untouched, so the mode checks see exactly what the tools
    // asked for. TearDown restores the old mask.
    old_umask_ = ::umask(022);
    // The temporary path is resolved first because a linked workspace root is refused (see
    // RootReplacedByALinkIsRefused), and a link anywhere in the temp path could make every open
    // fail.
    char* real = ::realpath(tmp_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    base_ = real;
    std::free(real);
    root_ = base_ + "/ws";
    tmp_.write("ws/hello.txt", "hello");
    tmp_.write("ws/empty.txt", "");
    tmp_.write("ws/dir/inner.txt", "inner");
    // big8192 exactly fills the read limit and big8193 is one byte past it, so only the second
    // must carry the marker.
    tmp_.write("ws/big8192", std::string(8192, 'a'));
    tmp_.write("ws/big8193", std::string(8193, 'a'));
    // With 8191 bytes of 'a', the two-byte U+00E9 begins at byte 8192, so the limit splits it. The
    // cut drops the lone first byte, leaving 8191 'a' plus the marker.
    tmp_.write("ws/straddle", std::string(8191, 'a') + "\u00e9tail");
    // The 0xff and 0xfe bytes are invalid UTF-8, and each must come back as U+FFFD.
    tmp_.write("ws/binary",
               "\x7f"
               "ELF\xff\xfe\x01");
    tmp_.write("outside/secret.txt", "secret");
    // Link targets are relative to the link's directory. link_in stays inside, link_out leaves the
    // root, link_mid sits mid-path, link_last is the final element and dangling points at nothing.
    link("hello.txt", "ws/link_in");
    link("../outside", "ws/link_out");
    link("../dir", "ws/dir/link_mid");
    link("inner.txt", "ws/dir/link_last");
    link("nowhere", "ws/dangling");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    makeSocket(root_ + "/sock");
  }
  void TearDown() override { ::umask(old_umask_); }

  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), tmp_.file(name).c_str()), 0) << name;
  }
  void makeSocket(const std::string& path) {
    // The descriptor closes at the end of the function, but the bound socket node stays in the
    // tree.
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The strict bound leaves room for the terminating NUL that the zeroed addr supplies.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }

  Workspace ws() const { return Workspace(root_, GetParam()); }
  // `text` with "WS" replaced by the workspace root.
  std::string withRoot(std::string_view text) const {
    std::string out(text);
    for (size_t at = out.find("WS"); at != std::string::npos; at = out.find("WS", at)) {
      out.replace(at, 2, root_);
      at += root_.size();
    }
    return out;
  }

  testing::TempDir tmp_;
  std::string base_, root_;
  mode_t old_umask_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Openers, FileToolsTest,
                         ::testing::Values(Workspace::Opener::kOpenat2, Workspace::Opener::kWalk),
                         [](const auto& info) {
                           // Gives the instances readable names ending in Openat2 or Walk.
                           return info.param == Workspace::Opener::kOpenat2 ? "Openat2" : "Walk";
                         });

// Absolute and ".." paths are clamped to the root, so "/hello.txt" and "../../hello.txt" both read
// ws/hello.txt. Directories fail at "read" while FIFOs and sockets fail at "open". "." and "/"
// name the root itself, so the message shows WS with no trailing slash.
TEST_P(FileToolsTest, ReadFileAnswersEveryKindOfPath) {
  struct Case {
    std::string_view path;
    std::string want;  // "WS" stands for the workspace root
    bool want_error;
  };
  const std::string marker(kReadTruncatedMarker);
  const Case kCases[] = {
      {"hello.txt", "hello", false},
      {"/hello.txt", "hello", false},
      {"../../hello.txt", "hello", false},
      {"x/../hello.txt", "hello", false},
      {"./dir//inner.txt", "inner", false},
      {"dir/../dir/inner.txt", "inner", false},
      {"empty.txt", "", false},
      {"big8192", std::string(8192, 'a'), false},
      {"big8193", std::string(8192, 'a') + marker, false},
      {"straddle", std::string(8191, 'a') + marker, false},
      {"binary",
       "\x7f"
       "ELF\uFFFD\uFFFD\x01",
       false},
      {"", "read_file: empty path", true},
      {std::string_view("a\0b", 3), "read_file: path contains NUL", true},
      // Neither reaches the system's file: both name etc/passwd in the workspace.
      {"/etc/passwd", "read_file: open WS/etc/passwd: no such file or directory", true},
      {"../../etc/passwd", "read_file: open WS/etc/passwd: no such file or directory", true},
      {"missing.txt", "read_file: open WS/missing.txt: no such file or directory", true},
      {"nodir/x.txt", "read_file: open WS/nodir/x.txt: no such file or directory", true},
      {"hello.txt/x", "read_file: open WS/hello.txt/x: not a directory", true},
      {"dir", "read_file: read WS/dir: is a directory", true},
      {".", "read_file: read WS: is a directory", true},
      {"/", "read_file: read WS: is a directory", true},
      // Nothing that could block the turn is opened as a file.
      {"fifo", "read_file: open WS/fifo: not a regular file", true},
      {"sock", "read_file: open WS/sock: not a regular file", true},
      // Every link is refused, wherever it sits and wherever it points.
      {"link_in", "read_file: " + linkMessage("link_in"), true},
      {"link_out/secret.txt", "read_file: " + linkMessage("link_out"), true},
      {"link_out", "read_file: " + linkMessage("link_out"), true},
      {"dir/link_mid/inner.txt", "read_file: " + linkMessage("link_mid"), true},
      {"dir/link_last", "read_file: " + linkMessage("link_last"), true},
      {"dangling", "read_file: " + linkMessage("dangling"), true},
      {"dangling/x", "read_file: " + linkMessage("dangling"), true},
  };
  // One Workspace serves every case, so any state it keeps between calls must not change the
  // answers.
  const Workspace workspace = ws();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ToolResult r = readFile(workspace, c.path);
    EXPECT_EQ(r.Content, withRoot(c.want));
    EXPECT_EQ(r.IsError, c.want_error);
    EXPECT_FALSE(r.Meta.has_value());
  }
}

TEST_P(FileToolsTest, ReadFileOfAFifoWithAWriterDoesNotBlock) {
  // O_RDWR opens the FIFO without waiting for a reader and lets a byte sit in it. read_file must
  // still refuse at open instead of returning "x".
  UniqueFd writer(::open((root_ + "/fifo").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  ASSERT_EQ(::write(writer.get(), "x", 1), 1);
  EXPECT_EQ(readFile(ws(), "fifo").Content,
            withRoot("read_file: open WS/fifo: not a regular file"));
}

TEST_P(FileToolsTest, DevicesAreNotFiles) {
  // A character device like /dev/zero would never end; /dev/tty could block.
  if (::mknod((root_ + "/zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0) {
    GTEST_SKIP() << "cannot create a device node here: " << std::strerror(errno);
  }
  EXPECT_EQ(readFile(ws(), "zero").Content,
            withRoot("read_file: open WS/zero: not a regular file"));
  EXPECT_EQ(writeFile(ws(), "zero", "x").Content,
            withRoot("write_file: open WS/zero: not a regular file"));
}

TEST_P(FileToolsTest, WriteFileCreatesDirectoriesAndFileWithPrivateModes) {
  ToolResult r = writeFile(ws(), "new/dir/f.txt", "hello");
  // The result must have no meta entries, and its path is echoed as given.
  EXPECT_EQ(r, (ToolResult{"wrote 5 bytes to new/dir/f.txt", false, std::nullopt}));
  EXPECT_EQ(tmp_.read("ws/new/dir/f.txt"), "hello");
  EXPECT_EQ(modeOf(root_ + "/new"), 0700u);
  EXPECT_EQ(modeOf(root_ + "/new/dir"), 0700u);
  EXPECT_EQ(modeOf(root_ + "/new/dir/f.txt"), 0600u);
}

TEST_P(FileToolsTest, WriteFileReplacesContentInPlaceAndKeepsTheMode) {
  // The 0640 mode surviving the write shows the file was truncated in place and not recreated. The
  // empty writes check that truncation to zero and creating an empty file both succeed.
  ASSERT_EQ(::chmod((root_ + "/hello.txt").c_str(), 0640), 0);
  EXPECT_EQ(writeFile(ws(), "hello.txt", "hi").Content, "wrote 2 bytes to hello.txt");
  EXPECT_EQ(tmp_.read("ws/hello.txt"), "hi");
  EXPECT_EQ(modeOf(root_ + "/hello.txt"), 0640u);

  EXPECT_EQ(writeFile(ws(), "hello.txt", "").Content, "wrote 0 bytes to hello.txt");
  EXPECT_EQ(tmp_.read("ws/hello.txt"), "");
  EXPECT_EQ(writeFile(ws(), "fresh.txt", "").Content, "wrote 0 bytes to fresh.txt");
  EXPECT_TRUE(pathExists(root_ + "/fresh.txt"));
}

// Paths that try to leave, even deep "../" runs under an absolute path, are written below the
// root. The success text still shows the path exactly as the model gave it.
TEST_P(FileToolsTest, WriteFileKeepsPathsInsideTheWorkspace) {
  struct Case {
    std::string_view path;
    std::string_view lands_at;  // below the root
  };
  const Case kCases[] = {
      {"/abs/x.txt", "abs/x.txt"},
      {"../../escape.txt", "escape.txt"},
      {"a/../b.txt", "b.txt"},
      {"/../../../etc/cron.d/evil", "etc/cron.d/evil"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ToolResult r = writeFile(ws(), c.path, "data");
    EXPECT_EQ(r.Content, fmt::format("wrote 4 bytes to {}", c.path));
    EXPECT_EQ(tmp_.read("ws/" + std::string(c.lands_at)), "data");
  }
}

TEST_P(FileToolsTest, WriteFileRefusesLinksAndThingsThatAreNotFiles) {
  struct Case {
    std::string_view path;
    std::string want;
  };
  // "hello.txt/x" fails at mkdir because creating the missing parent meets a regular file. The
  // message names that file, not the full path.
  const Case kCases[] = {
      {"", "write_file: empty path"},
      {std::string_view("x\0y", 3), "write_file: path contains NUL"},
      {"link_out/x.txt", "write_file: " + linkMessage("link_out")},
      {"link_out/new/x.txt", "write_file: " + linkMessage("link_out")},
      {"link_in", "write_file: " + linkMessage("link_in")},
      {"dir/link_mid/new/x.txt", "write_file: " + linkMessage("link_mid")},
      {"dir/link_last", "write_file: " + linkMessage("link_last")},
      {"dangling", "write_file: " + linkMessage("dangling")},
      {"dir", "write_file: open WS/dir: is a directory"},
      {".", "write_file: open WS: is a directory"},
      {"/", "write_file: open WS: is a directory"},
      {"hello.txt/x", "write_file: mkdir WS/hello.txt: not a directory"},
      {"hello.txt/x/y.txt", "write_file: mkdir WS/hello.txt: not a directory"},
      {"fifo", "write_file: open WS/fifo: not a regular file"},
      {"sock", "write_file: open WS/sock: not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ToolResult r = writeFile(ws(), c.path, "overwritten");
    EXPECT_EQ(r, (ToolResult{withRoot(c.want), true, std::nullopt}));
  }
  // Nothing was written through a link, in or out of the workspace.
  EXPECT_EQ(tmp_.read("ws/hello.txt"), "hello");
  EXPECT_EQ(tmp_.read("ws/dir/inner.txt"), "inner");
  EXPECT_EQ(listDirectory(base_ + "/outside").value(), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(tmp_.read("outside/secret.txt"), "secret");
  // dangling points at "nowhere" relative to ws, so root_/nowhere is where a followed write would
  // have landed. base_/nowhere is checked as well.
  EXPECT_FALSE(pathExists(base_ + "/nowhere"));
  EXPECT_FALSE(pathExists(root_ + "/nowhere"));
}

TEST_P(FileToolsTest, WriteFileToAFifoWithAReaderDoesNotBlockOrWrite) {
  // O_NONBLOCK lets the reader open without waiting for a writer.
  UniqueFd reader(::open((root_ + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(writeFile(ws(), "fifo", "x").Content,
            withRoot("write_file: open WS/fifo: not a regular file"));
  char buf[4];
  // A read of 0 means no bytes arrived and no writer is still open, so write_file neither wrote
  // nor kept the FIFO open.
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 0);
}

TEST_P(FileToolsTest, ReadFileReadsWhatWriteFileWrote) {
  // Non-ASCII text that is valid UTF-8 must come back byte for byte, including through a path with
  // "..".
  const std::string text = "line one\nzwei \u00fcber\n";
  ASSERT_FALSE(writeFile(ws(), "notes/today.md", text).IsError);
  EXPECT_EQ(readFile(ws(), "notes/today.md").Content, text);
  EXPECT_EQ(readFile(ws(), "/notes/../notes/today.md").Content, text);
}

// Resolution is purely lexical: roots such as "/w" need not exist. rel is empty for the root
// itself and a trailing slash is dropped. "../ws2/x" under "/w/ws" stays inside the root instead
// of reaching a sibling directory.
TEST(WorkspaceTest, ResolvesLexicallyBelowTheRoot) {
  struct Case {
    std::string_view root, path, abs, rel;
  };
  const Case kCases[] = {
      {"/w", "a.txt", "/w/a.txt", "a.txt"},
      {"/w", "/etc/passwd", "/w/etc/passwd", "etc/passwd"},
      {"/w", "../../etc/passwd", "/w/etc/passwd", "etc/passwd"},
      {"/w", "a/../b.txt", "/w/b.txt", "b.txt"},
      {"/w", "a//b/./c/", "/w/a/b/c", "a/b/c"},
      {"/w", ".", "/w", ""},
      {"/w", "..", "/w", ""},
      {"/w/ws", "../ws2/x", "/w/ws/ws2/x", "ws2/x"},
      {"/", "etc/passwd", "/etc/passwd", "etc/passwd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.root) + " + " + std::string(c.path));
    auto got = Workspace(std::string(c.root)).resolveWorkspacePath(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->abs, c.abs);
    EXPECT_EQ(got->rel, c.rel);
  }
  EXPECT_EQ(Workspace("/w").resolveWorkspacePath("").error().message(), "empty path");
  EXPECT_EQ(Workspace("/w").resolveWorkspacePath(std::string_view("\0", 1)).error().message(),
            "path contains NUL");
}

TEST(WorkspaceTest, LinkErrorsAreWorkspaceEscapes) {
  testing::TempDir tmp;
  // "root" points at "/". Resolving succeeds because it is lexical, and only the open meets the
  // link.
  ASSERT_EQ(::symlink("/", tmp.file("root").c_str()), 0);
  Workspace ws(tmp.path());
  auto path = ws.resolveWorkspacePath("root/etc/passwd");
  ASSERT_TRUE(path.has_value());
  auto fd = ws.openForRead(*path);
  ASSERT_FALSE(fd.has_value());
  // Matching is by error identity, not by text: a plain Error with the same opening words is not
  // an escape.
  EXPECT_TRUE(fd.error().is(errEscapesWorkspace()));
  EXPECT_EQ(fd.error().message(), linkMessage("root"));
  EXPECT_FALSE(Error("path escapes workspace").is(errEscapesWorkspace()));
}

TEST(WorkspaceTest, RootReplacedByALinkIsRefused) {
  testing::TempDir tmp;
  tmp.write("real/a.txt", "a");
  ASSERT_EQ(::symlink("real", tmp.file("ws").c_str()), 0);
  Workspace ws(tmp.file("ws"));
  // When the root itself is a link, the failure comes from opening the root, and the message
  // starts with the root path.
  auto fd = ws.openForRead(*ws.resolveWorkspacePath("a.txt"));
  ASSERT_FALSE(fd.has_value());
  EXPECT_THAT(fd.error().message(), StartsWith("open " + tmp.file("ws") + ": "));
}

class RememberTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::unique_ptr<memory::Store> store_ = memory::Store::New(tmp_.file("data"), 4096);
};

TEST_F(RememberTest, AppendsTheNoteToTheNamespace) {
  // The note is stored as received with its spaces, so only a substring is checked. Another
  // namespace reads as empty.
  EXPECT_EQ(remember(*store_, "cli:local", "  the sky is blue  "),
            (ToolResult{"noted.", false, std::nullopt}));
  EXPECT_THAT(store_->Read("cli:local"), HasSubstr("the sky is blue"));
  EXPECT_EQ(store_->Read("telegram:1"), "");
}

TEST_F(RememberTest, RefusesABlankNoteWithoutTouchingMemory) {
  // The no-break space and ideographic space count as white space too. The store's file for "ns"
  // is never created.
  for (std::string_view blank : {"", "   ", "\t\n", "\u00a0\u3000"}) {
    EXPECT_EQ(remember(*store_, "ns", blank),
              (ToolResult{"remember: empty note", true, std::nullopt}));
  }
  EXPECT_FALSE(pathExists(store_->Path("ns")));
}

TEST_F(RememberTest, ReportsAStoreFailure) {
  // A regular file where the store expects a directory makes the append fail. The store's error
  // text follows the "remember: " prefix.
  tmp_.write("data/memory", "a file where the directory should be");
  ToolResult r = remember(*store_, "ns", "fact");
  EXPECT_THAT(r.Content, StartsWith("remember: "));
  EXPECT_THAT(r.Content, HasSubstr("not a directory"));
  EXPECT_TRUE(r.IsError);
}

}  // namespace
}  // namespace zelko::tools
