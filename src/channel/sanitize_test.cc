#include "channel/sanitize.h"

#include <gtest/gtest.h>

#include <string>

namespace zelko::channel {
namespace {

using namespace std::string_literals;

TEST(SanitizeDetailTest, MapsControlsAndSteeringCharactersAsATable) {
  struct Case {
    std::string name, in, want;
  };
  const Case kCases[] = {
      {"plain text stays", "ls -la /tmp", "ls -la /tmp"},
      {"newline and tab become spaces", "echo a\necho\tb", "echo a echo b"},
      {"escape sequence loses its ESC", "\x1b[2Jclear", "[2Jclear"},
      {"carriage return, NUL and DEL go", "a\rb\0c\x7f" "d"s, "abcd"},
      {"C1 CSI (U+009B) goes", "x\xc2\x9b" "31my", "x31my"},
      {"C1 NEL (U+0085) goes", "a\xc2\x85" "b", "ab"},
      {"right-to-left override goes", "rm -rf \xe2\x80\xae" "cod.exe", "rm -rf cod.exe"},
      {"embeddings U+202A..U+202D go", "\xe2\x80\xaa" "a\xe2\x80\xab" "b\xe2\x80\xac" "c\xe2\x80\xad",
       "abc"},
      {"isolates U+2066..U+2069 go", "\xe2\x81\xa6" "a\xe2\x81\xa7\xe2\x81\xa8" "b\xe2\x81\xa9", "ab"},
      {"line and paragraph separators go", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "abc"},
      {"U+00A0 and U+00A9 stay", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
      {"each invalid byte becomes U+FFFD", "a\xff\xfe" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"a cut-off sequence becomes U+FFFD", "\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"emoji stays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeDetail(c.in), c.want);
  }
}

TEST(SanitizeDetailTest, CutsLongDetailsAtACharacterBoundaryAndMarksTheCut) {
  struct Case {
    std::string name, in, want;
  };
  const std::string a1500(1500, 'a');
  const Case kCases[] = {
      {"exactly 1,500 bytes stays whole", a1500, a1500},
      {"2,000 ASCII characters keep 1,500", std::string(2000, 'a'), a1500 + " […truncated]"},
      {"a two-byte character across byte 1,500 is cut before it",
       std::string(1499, 'a') + "\xc3\xa9" + "tail", std::string(1499, 'a') + " […truncated]"},
      {"a two-byte character ending at byte 1,500 stays",
       std::string(1498, 'a') + "\xc3\xa9" + "tail", std::string(1498, 'a') + "\xc3\xa9 […truncated]"},
      // Removed characters do not count towards the bound.
      {"removed controls do not count", std::string(100, '\x1b') + a1500, a1500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeDetail(c.in), c.want);
  }
}

}  // namespace
}  // namespace zelko::channel
