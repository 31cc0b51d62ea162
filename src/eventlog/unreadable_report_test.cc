/*
 * Checks that UnreadableReport prints, in order, exactly the text its line format gives for each
 * corruption, whichever path the lines take. One sample list runs with memory sizes from 1 MiB
 * down to 1 byte, so the SpillBuffer may use a temporary file in a test directory. It also runs
 * once with a directory that does not exist, which forces printing as lines arrive.
 */
#include "eventlog/unreadable_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/temp_dir.h"

namespace zelko::eventlog {
namespace {

// Lines in the shapes a broken file gives: runs of one reason, reasons that
// change, an empty one, one over 127 bytes, gaps between line numbers, and
// a torn last line.
std::vector<Corruption> sampleCorruptions() {
  std::vector<Corruption> list;
  int64_t line = 0;
  for (int i = 0; i < 3000; ++i) {
    // Every seventh step jumps 301 lines. Shifted left by two, that distance is 1204, which takes
    // two LEB128 bytes, while a step of 1 (encoded as 4) takes one.
    line += 1 + (i % 7 == 0 ? 300 : 0);
    std::string reason = i % 10 < 8 ? "The JSON document has an improper structure"
                                    : fmt::format("t: \"{}\" is not an RFC 3339 date-time", i);
    if (i == 5) reason.clear();
    // A 300-byte reason needs a two-byte length.
    if (i == 6) reason.assign(300, 'r');
    list.push_back({line, reason, false});
  }
  list.back().Trailing = true;
  return list;
}

std::string expectedText(const std::vector<Corruption>& list) {
  std::string out;
  for (const Corruption& c : list) {
    out += fmt::format("!! unreadable line {}{}: {}\n", c.Line,
                       c.Trailing ? " (final line — likely a crash mid-write)" : "", c.Reason);
  }
  return out;
}

// Runs the report into a temporary FILE and gives what it printed.
std::string printed(const std::vector<Corruption>& list, size_t memory_bytes,
                    std::vector<std::string> dirs) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
  {
    UnreadableReport report(out.get(), memory_bytes, std::move(dirs));
    for (const Corruption& c : list) report.add(c);
    report.print();
  }
  std::string text;
  // Writing left the position at the end, so it is rewound before reading.
  std::rewind(out.get());
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, out.get())) text.append(buf, n);
  return text;
}

TEST(UnreadableReportTest, PrintsEveryLineInOrderWhateverItHeldInMemory) {
  testing::TempDir tmp;
  const std::vector<Corruption> list = sampleCorruptions();
  const std::string want = expectedText(list);
  for (size_t memory : {size_t{1} << 20, size_t{64}, size_t{1}}) {
    SCOPED_TRACE(memory);
    EXPECT_EQ(printed(list, memory, {tmp.path()}), want);
  }
}

TEST(UnreadableReportTest, PrintsEarlyButCompleteWhenNoTemporaryFileCanBeHad) {
  const std::vector<Corruption> list = sampleCorruptions();
  // 64 bytes fill quickly and no temporary file can be made, so lines are printed as they are
  // added, yet the text matches the held path.
  EXPECT_EQ(printed(list, 64, {"/nonexistent/zelko"}), expectedText(list));
}

TEST(UnreadableReportTest, PrintsNothingWithoutUnreadableLines) {
  EXPECT_EQ(printed({}, 64, {"/nonexistent/zelko"}), "");
}

}  // namespace
}  // namespace zelko::eventlog
