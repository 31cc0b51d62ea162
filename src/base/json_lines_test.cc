// The line reader and the torn-tail repair on real files in a temporary
// directory.

#include "base/json_lines.h"

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

using testing::TempDir;

// The cap: a line is refused once more than the cap has been gathered and
// more follows; lines around buffer boundaries come back whole.
TEST(LineReaderTest, SplitsAtNewlinesAcrossRefillsAndHonoursTheCap) {
  TempDir dir;
  const std::string a(kLineBufferBytes - 3, 'a'), b(2 * kLineBufferBytes + 5, 'b');
  const std::string c(1000, 'c');
  dir.write("f", a + "\n" + b + "\n\n" + c);
  auto fd = openFile(dir.file("f"), O_RDONLY);
  ASSERT_TRUE(fd);
  LineReader reader(fd->get(), dir.file("f"), kLineBufferBytes * 2);
  auto n = reader.next();
  ASSERT_EQ(n.outcome, LineReader::Outcome::kLine);
  EXPECT_EQ(n.line, a);
  EXPECT_EQ(reader.next().outcome, LineReader::Outcome::kTooLong);
  n = reader.next();
  ASSERT_EQ(n.outcome, LineReader::Outcome::kLine);
  EXPECT_EQ(n.line, "");
  n = reader.next();
  ASSERT_EQ(n.outcome, LineReader::Outcome::kLine);
  EXPECT_EQ(n.line, c);
  EXPECT_FALSE(n.terminated);
  EXPECT_EQ(reader.next().outcome, LineReader::Outcome::kEnd);
}

TEST(HealTornTailTest, LeavesWholeAndMissingFilesAlone) {
  TempDir dir;
  EXPECT_TRUE(healTornTail(dir.file("missing")));
  EXPECT_FALSE(pathExists(dir.file("missing")));
  dir.write("whole", "a\nb\n");
  EXPECT_TRUE(healTornTail(dir.file("whole")));
  EXPECT_EQ(dir.read("whole"), "a\nb\n");
  dir.write("torn", "a\nb\nc");
  EXPECT_TRUE(healTornTail(dir.file("torn")));
  EXPECT_EQ(dir.read("torn"), "a\nb\n");
}

TEST(HealTornTailTest, CutsAFileWithoutAWholeLineToNothing) {
  TempDir dir;
  dir.write("torn", std::string(3 * kLineBufferBytes, 'x'));
  EXPECT_TRUE(healTornTail(dir.file("torn")));
  EXPECT_EQ(dir.read("torn"), "");
}

}  // namespace
}  // namespace zelko
