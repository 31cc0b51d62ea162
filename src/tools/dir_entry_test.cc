// Every kind of entry opened twice: with the type its listing reports, and
// as if the file system reported none (DT_UNKNOWN), which asks stat; both
// must give the same kind, and only what may get a rule is opened.

#include "tools/dir_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace zelko::tools {
namespace {

// The types the listing of `dir` reports, by name.
std::map<std::string, unsigned char> listedTypes(int dir_fd) {
  std::map<std::string, unsigned char> types;
  DIR* dir = ::fdopendir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir == nullptr) return types;
  while (const dirent* e = ::readdir(dir)) types[e->d_name] = e->d_type;
  ::closedir(dir);
  return types;
}

// Whether `fd` is a directory (the rights a directory gets only fit one).
bool isDirectory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

class DirEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("file", "x");
    ASSERT_EQ(::mkdir(dir_.file("dir").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("dir", dir_.file("link-to-dir").c_str()), 0);
    ASSERT_EQ(::symlink("file", dir_.file("link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", dir_.file("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    fd_ = UniqueFd(::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd_);
  }

  testing::TempDir dir_;
  UniqueFd fd_;
};

TEST_F(DirEntryTest, TheListedTypeAndStatAgreeOnEveryKind) {
  struct Case {
    const char* name;
    EntryKind kind;
  };
  const Case kCases[] = {
      {"file", EntryKind::kOther},          {"dir", EntryKind::kDirectory},
      {"link-to-dir", EntryKind::kLink},    {"link-to-file", EntryKind::kLink},
      {"dangling", EntryKind::kLink},       {"fifo", EntryKind::kOther},
  };
  const auto listed = listedTypes(fd_.get());
  for (const Case& c : kCases) {
    ASSERT_TRUE(listed.contains(c.name)) << c.name;
    for (unsigned char d_type : {listed.at(c.name), static_cast<unsigned char>(DT_UNKNOWN)}) {
      SCOPED_TRACE(std::string(c.name) + (d_type == DT_UNKNOWN ? " as DT_UNKNOWN" : " as listed"));
      const OpenedEntry e = openEntry(fd_.get(), c.name, d_type);
      EXPECT_EQ(e.kind, c.kind);
      // A link is never opened: no rule may land on it.
      EXPECT_EQ(static_cast<bool>(e.fd), c.kind != EntryKind::kLink);
      if (e.fd) {
        EXPECT_EQ(isDirectory(e.fd.get()), c.kind == EntryKind::kDirectory);
      }
    }
  }
}

// The listing may be out of date by the time an entry is opened. A name
// listed as a directory that is now something else never gets a
// directory's kind.
TEST_F(DirEntryTest, ANameListedAsADirectoryIsOnlyTakenForOneIfItStillIs) {
  struct Case {
    const char* name;
    EntryKind kind;
  };
  const Case kCases[] = {
      {"file", EntryKind::kOther},
      {"link-to-dir", EntryKind::kLink},
      {"dangling", EntryKind::kLink},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const OpenedEntry e = openEntry(fd_.get(), c.name, DT_DIR);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(static_cast<bool>(e.fd), c.kind != EntryKind::kLink);
  }
}

TEST_F(DirEntryTest, AnEntryThatIsGoneIsNotOpened) {
  for (unsigned char d_type : {DT_DIR, DT_REG, DT_UNKNOWN}) {
    SCOPED_TRACE(static_cast<int>(d_type));
    EXPECT_FALSE(openEntry(fd_.get(), "vanished", d_type).fd);
  }
}

}  // namespace
}  // namespace zelko::tools
