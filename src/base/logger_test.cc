/*
 * Tests the logger on its captured standard error: the date-and-time prefix and the trailing
 * newline, whole lines when four threads log at once, and fatalf logging before it exits with
 * status 1.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "testing/capture_stderr.h"

namespace zelko {
namespace {

using testing::captureStderr;

TEST(LoggerTest, PrefixesEachLineWithTheLocalDateAndTime) {
  std::string out = captureStderr([] { logf("zelko: {} turns", 3); });
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d zelko: 3 turns\n)")))
      << out;
}

TEST(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  std::string out = captureStderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        // Each line carries 200 bytes of padding, so a line split between two writes would fail
        // the regex.
        for (int i = 0; i < 50; ++i) logf("thread {} line {} {}", t, i, std::string(200, 'x'));
      });
    }
    for (auto& th : threads) th.join();
  });
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread \d line \d+ x{200})");
  std::vector<std::string_view> lines = splitString(out, '\n');
  ASSERT_EQ(lines.back(), "");  // every line ends in "\n"
  lines.pop_back();
  for (std::string_view l : lines) {
    EXPECT_TRUE(std::regex_match(l.begin(), l.end(), line)) << l;
  }
  // Four threads times 50 lines each; fewer would mean lines were merged or lost.
  EXPECT_EQ(lines.size(), 200u);
}

TEST(LoggerDeathTest, FatalLogsAndExitsWithStatusOne) {
  EXPECT_EXIT(fatalf("cannot continue: {}", "disk full"), ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot continue: disk full");
}

}  // namespace
}  // namespace zelko
