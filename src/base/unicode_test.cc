// Policy rules and key matching lower-case and split text with these helpers, so
// exotic capitals and spaces must be handled exactly as Unicode defines them.

#include "base/unicode.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelko {
namespace {

using namespace std::string_view_literals;

TEST(ToLowerUnicodeTest, LowersEveryCharacterBySimpleMapping) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {""sv, ""sv},
      {"Hello, World 42!"sv, "hello, world 42!"sv},
      {"RM -RF /"sv, "rm -rf /"sv},
      {"\xc3\x80\xc3\x89\xc3\x8e"sv, "\xc3\xa0\xc3\xa9\xc3\xae"sv},  // ÀÉÎ
      {"\xc4\xb0"sv, "i"sv},                                         // İ, simple mapping
      {"\xce\xa3\xce\x91\xce\xa3"sv, "\xcf\x83\xce\xb1\xcf\x83"sv},  // ΣΑΣ, no final sigma
      {"\xd0\x9f\xd0\xa0\xd0\x98"sv, "\xd0\xbf\xd1\x80\xd0\xb8"sv},  // ПРИ
      {"\xc7\x85"sv, "\xc7\x86"sv},                                  // title-case Dž
      {"\xe2\x84\xaa"sv, "k"sv},                                     // Kelvin sign
      {"Stra\xc3\x9f"
       "e"sv,
       "stra\xc3\x9f"
       "e"sv},                               // ß has no single lower-case form to change to
      {"\xef\xbc\xa1"sv, "\xef\xbd\x81"sv},  // fullwidth Ａ
      {"\xf0\x9f\x98\x80X"sv, "\xf0\x9f\x98\x80x"sv},
      {"AB\xff"
       "CD"sv,
       "ab\xef\xbf\xbd"
       "cd"sv},
      {"\xe2\x82"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(toLowerUnicode(c.in), c.want);
  }
}

TEST(ToLowerRuneTest, MapsSingleCharacters) {
  struct Case {
    char32_t in, want;
  };
  const Case kCases[] = {
      {U'A', U'a'},  {U'z', U'z'},   {U'1', U'1'},       {0xC9, 0xE9},
      {0x130, U'i'}, {0x212A, U'k'}, {0x1F600, 0x1F600}, {0x10400, 0x10428},  // Deseret
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.in));
    EXPECT_EQ(static_cast<uint32_t>(toLowerRune(c.in)), static_cast<uint32_t>(c.want));
  }
}

TEST(IsSpaceRuneTest, FollowsTheWhiteSpaceProperty) {
  const char32_t kSpace[] = {U' ',   U'\t',  U'\n',  U'\v',  U'\f',  U'\r',  0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t kNotSpace[] = {U'a',   0,      0x1C,   0x1F, 0x7F,  0x180E,
                                0x200B, 0x2060, 0xFEFF, 0xE9, 0xFFFD};
  for (char32_t r : kSpace) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_TRUE(isSpaceRune(r));
  }
  for (char32_t r : kNotSpace) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_FALSE(isSpaceRune(r));
  }
}

TEST(SplitFieldsTest, SplitsAroundRunsOfUnicodeSpace) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {""sv, {}},
      {" \t\n "sv, {}},
      {"a"sv, {"a"}},
      {"a b"sv, {"a", "b"}},
      {"  rm\t-rf \n /  "sv, {"rm", "-rf", "/"}},
      {"a\xc2\xa0"
       "b"sv,
       {"a", "b"}},  // no-break space
      {"a\xe3\x80\x80\xe3\x80\x80"
       "b"sv,
       {"a", "b"}},  // ideographic spaces
      {"a\xe2\x80\x8b"
       "b"sv,
       {"a\xe2\x80\x8b"
        "b"}},  // zero-width space is not white space
      {"\xc3\xa9t\xc3\xa9 \xc3\xbc"sv, {"\xc3\xa9t\xc3\xa9", "\xc3\xbc"}},
      {"\xff \xfe"sv, {"\xff", "\xfe"}},  // invalid bytes pass through untouched
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    std::vector<std::string> got;
    for (std::string_view f : splitFields(c.in)) got.emplace_back(f);
    EXPECT_EQ(got, c.want);
  }
}

TEST(TrimSpaceTest, RemovesUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {""sv, ""sv},
      {" \t "sv, ""sv},
      {"x"sv, "x"sv},
      {"  x y  "sv, "x y"sv},
      {"\xc2\xa0x\xe3\x80\x80"sv, "x"sv},
      {"\xe2\x80\x8bx"sv, "\xe2\x80\x8bx"sv},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(FoldKeyTest, KeepsOnlyLowerCaseLettersAndDigits) {
  struct Case {
    std::string_view key, want;
  };
  const Case kCases[] = {
      {"base_url", "baseurl"},
      {"baseURL", "baseurl"},
      {"Base-Url", "baseurl"},
      {"MODEL_NAME", "modelname"},
      {"telegram.allowedChatIds", "telegramallowedchatids"},
      {"api v2", "apiv2"},
      {"ÄPI_Key", "pikey"},          // ä is a letter, but not one of a-z
      {"\u212A" "ey", "key"},        // the Kelvin sign lower-cases to k
      {"__--..", ""},
      {"", ""},
      {"\xff\xfemodel", "model"},  // invalid bytes are dropped, not kept
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(foldKey(c.key), c.want);
  }
}

}  // namespace
}  // namespace zelko
