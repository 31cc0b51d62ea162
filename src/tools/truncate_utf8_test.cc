#include "tools/truncate_utf8.h"

#include <string>

#include <gtest/gtest.h>

#include "base/text.h"

namespace zelko::tools {
namespace {

TEST(TruncateUTF8Test, CutsAtACharacterBoundaryAndMarks) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;  // with "|" as the marker
  };
  const std::string e_acute = "\u00e9";  // two bytes
  const std::string euro = "\u20ac";     // three bytes
  const Case kCases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc|"},
      {"abcd", 0, "|"},
      // Short texts come back unchanged, invalid bytes and all.
      {"a\xff", 5, "a\xff"},
      // A character that straddles the limit is dropped whole.
      {"ab" + e_acute, 3, "ab|"},
      {"ab" + e_acute, 4, "ab" + e_acute},
      {"a" + euro + "b", 3, "a|"},
      {"a" + euro + "b", 4, "a" + euro + "|"},
      {"\U0001F600x", 3, "|"},
      // Invalid or incomplete sequences before the cut go as well...
      {"abc\xffxyz", 4, "abc|"},
      {"abc\xe2\x82xyz", 5, "abc|"},
      {"\xff\xff\xff\xff", 3, "|"},
      {"\x80\x80\x80\x80", 3, "|"},
      // ...but not those further back, and not a genuine U+FFFD.
      {"a\xff"
       "bcd",
       3,
       "a\xff"
       "b|"},
      {"a\uFFFDzz", 4, "a\uFFFD|"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(quote(c.text) + " at " + std::to_string(c.limit));
    EXPECT_EQ(truncateUTF8(c.text, c.limit, "|"), c.want);
  }
}

TEST(CutForModelTest, ReplacesWhatIsStillInvalidAfterTheCut) {
  EXPECT_EQ(cutForModel("a\xff"
                        "bcd",
                        3, "|"),
            "a\uFFFDb|");
  EXPECT_EQ(cutForModel("\xc3(", 10, "|"), "\uFFFD(");
  EXPECT_EQ(cutForModel("plain", 10, "|"), "plain");
}

}  // namespace
}  // namespace zelko::tools
