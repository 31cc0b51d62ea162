/*
 * Checks that a SpillBuffer gives back its appended bytes in order, whether they sit in memory, in
 * its temporary file or both, for several read sizes. Other cases check that small content never
 * needs a directory and that a directory that refuses is skipped for the next. They also check
 * that after a failed spill, or once reading has begun, append fails. readAll drains a buffer
 * through read, and a failed read counts as a test failure.
 */
#include "base/spill_buffer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace zelko {
namespace {

// Everything the buffer gives back, read `chunk` bytes at a time.
std::string readAll(SpillBuffer& buffer, size_t chunk) {
  std::string out;
  std::string piece(chunk, '\0');
  for (;;) {
    auto got = buffer.read(piece.data(), chunk);
    EXPECT_TRUE(got) << got.error().message();
    // A failed read also ends the loop, so an error cannot make it spin.
    if (!got || *got == 0) return out;
    out.append(piece.data(), *got);
  }
}

bool isEmptyDir(const std::string& dir) {
  return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

TEST(SpillBufferTest, GivesBackEveryByteInOrderAcrossMemoryAndFile) {
  testing::TempDir tmp;
  // Reads of 1 and 7 bytes cross the point where the file ends and memory begins; 4096 takes the
  // whole file in one read.
  for (size_t chunk : {1, 7, 64, 4096}) {
    SCOPED_TRACE(chunk);
    SpillBuffer buffer(64, {tmp.path()});
    std::string want;
    for (int i = 0; i < 500; ++i) {
      // Pieces run from 0 to 89 bytes against a bound of 64. So the appends include empty ones,
      // many that force a spill, and pieces larger than the bound that are kept whole in memory.
      const std::string piece(static_cast<size_t>(i % 90), static_cast<char>('a' + i % 26));
      ASSERT_TRUE(buffer.append(piece));
      want += piece;
    }
    EXPECT_EQ(buffer.size(), want.size());
    EXPECT_EQ(readAll(buffer, chunk), want);
    // The file has no name: nothing is left in the directory, even now.
    EXPECT_TRUE(isEmptyDir(tmp.path()));
  }
}

TEST(SpillBufferTest, KeepsSmallContentInMemoryWithoutAFile) {
  // A directory that does not exist would fail any spill.
  SpillBuffer buffer(1024, {"/nonexistent/zelko"});
  ASSERT_TRUE(buffer.append("first "));
  ASSERT_TRUE(buffer.append("second"));
  EXPECT_EQ(readAll(buffer, 5), "first second");
}

TEST(SpillBufferTest, TriesTheNextDirectoryWhenOneRefuses) {
  testing::TempDir tmp;
  // The second append makes 8 bytes against a bound of 4, which forces a spill; the first
  // directory fails, and the file is made in the second.
  SpillBuffer buffer(4, {"/nonexistent/zelko", tmp.path()});
  ASSERT_TRUE(buffer.append("abcd"));
  ASSERT_TRUE(buffer.append("efgh"));
  EXPECT_EQ(readAll(buffer, 3), "abcdefgh");
}

TEST(SpillBufferTest, AFailedSpillKeepsWhatWasHeldAndTakesNothingMore) {
  SpillBuffer buffer(4, {"/nonexistent/zelko"});
  ASSERT_TRUE(buffer.append("abcd"));
  auto s = buffer.append("efgh");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "create temporary file in /nonexistent/zelko: no such file or directory");
  EXPECT_FALSE(buffer.append("i"));
  EXPECT_EQ(readAll(buffer, 16), "abcd");
}

TEST(SpillBufferTest, RefusesToAppendOnceReadingBegan) {
  SpillBuffer buffer;
  ASSERT_TRUE(buffer.append("x"));
  char c;
  // value_or(0) turns a failed read into 0, so the assertion fails rather than reading an error as
  // a count.
  ASSERT_EQ(buffer.read(&c, 1).value_or(0), 1u);
  EXPECT_FALSE(buffer.append("y"));
}

}  // namespace
}  // namespace zelko
