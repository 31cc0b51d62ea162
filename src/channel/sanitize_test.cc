/*
 * Checks sanitizeDetail against a table of named inputs and at its 1,500-byte limit, where the cut
 * backs up to a character boundary before the marker is added.
 */
#include "channel/sanitize.h"

#include <string>

#include <gtest/gtest.h>

namespace zelko::channel {
namespace {

TEST(SanitizeDetailTest, ShowsOnlyWhatWillRun) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", "ls -la", "ls -la"},
      {"newline and tab become spaces", "echo a\necho\tb", "echo a echo b"},
      {"escape sequences lose their introducer", "echo \x1b[2Jcleared\x07", "echo [2Jcleared"},
      {"carriage return and NUL", std::string("rm x\rls\0y", 10), "rm xlsy"},
      {"DEL", "a\x7f" "b", "ab"},
      {"C1 control", "a\xc2\x9b" "31mb", "a31mb"},
      {"bidirectional override", "ls \xe2\x80\xae" "txt.exe", "ls txt.exe"},
      {"isolate", "a\xe2\x81\xa6" "b\xe2\x81\xa9", "ab"},
      {"line separator", "a\xe2\x80\xa8" "b", "ab"},
      {"invalid byte", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"other characters stay", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const Case& c : kCases) {
    // A failing expectation reports the case's name, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeDetail(c.in), c.want);
  }
}

TEST(SanitizeDetailTest, CutsLongDetailsAtACharacterBoundary) {
  const std::string marker = " [\xe2\x80\xa6truncated]";
  // Exactly 1,500 bytes is not over the limit, so it comes back unchanged with no marker.
  EXPECT_EQ(sanitizeDetail(std::string(1500, 'a')), std::string(1500, 'a'));
  EXPECT_EQ(sanitizeDetail(std::string(2000, 'a')), std::string(1500, 'a') + marker);
  // 1,499 + 2 + 2 = 1,503 bytes; cutting at 1,500 would split the two-byte character, so the whole
  // character goes and the text keeps 1,499 bytes.
  EXPECT_EQ(sanitizeDetail(std::string(1499, 'a') + "\xc3\xa9" + "zz"),
            std::string(1499, 'a') + marker);
}

}  // namespace
}  // namespace zelko::channel
