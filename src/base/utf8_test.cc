// Decoding must agree with the strict UTF-8 definition (no overlongs, no
// surrogates, nothing past U+10FFFF), and every helper that counts characters
// must treat an invalid byte as one character of its own.

#include "base/utf8.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelko {
namespace {

using namespace std::string_view_literals;

// Each row decodes from position 0 and checks all three fields. Invalid rows expect size 1 even
// when more bytes follow, as with E2 82 then "a", where the third byte is not a continuation, so a
// caller resumes at the next byte. Only the empty input gives size 0.
TEST(DecodeRuneTest, DecodesValidAndRejectsInvalidSequences) {
  struct Case {
    std::string_view name, in;
    char32_t rune;
    size_t size;
    bool valid;
  };
  const Case kCases[] = {
      {"ascii", "Az"sv, U'A', 1, true},
      {"nul", "\x00"sv, 0, 1, true},
      {"two bytes", "\xc3\xa9!"sv, 0xE9, 2, true},
      {"three bytes", "\xe2\x82\xac"sv, 0x20AC, 3, true},
      {"four bytes", "\xf0\x9f\x98\x80"sv, 0x1F600, 4, true},
      {"largest", "\xf4\x8f\xbf\xbf"sv, 0x10FFFF, 4, true},
      {"encoded U+FFFD", "\xef\xbf\xbd"sv, kReplacementChar, 3, true},
      {"overlong two", "\xc0\x80"sv, kReplacementChar, 1, false},
      {"overlong three", "\xe0\x80\xaf"sv, kReplacementChar, 1, false},
      {"overlong four", "\xf0\x8f\xbf\xbf"sv, kReplacementChar, 1, false},
      {"surrogate", "\xed\xa0\x80"sv, kReplacementChar, 1, false},
      {"past U+10FFFF", "\xf4\x90\x80\x80"sv, kReplacementChar, 1, false},
      {"F5 lead", "\xf5\x80\x80\x80"sv, kReplacementChar, 1, false},
      {"FF", "\xff"sv, kReplacementChar, 1, false},
      {"lone continuation",
       "\x80"
       "a"sv,
       kReplacementChar, 1, false},
      {"truncated at end", "\xe2\x82"sv, kReplacementChar, 1, false},
      {"truncated before ascii",
       "\xe2\x82"
       "a"sv,
       kReplacementChar, 1, false},
      {"empty", ""sv, kReplacementChar, 0, false},
  };
  // SCOPED_TRACE tags every failing EXPECT with the row's name, so one failing row does not hide
  // which of the eighteen it was.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(c.rune));
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.valid, c.valid);
  }
}

TEST(DecodeRuneTest, StartsAtTheGivenPosition) {
  std::string_view s = "a\xc3\xa9z";
  DecodedRune d = decodeRune(s, 1);
  EXPECT_EQ(static_cast<uint32_t>(d.rune), 0xE9u);
  EXPECT_EQ(d.size, 2u);
  d = decodeRune(s, 3);
  EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(U'z'));
  // Position 2 holds A9, a continuation byte, which lies outside every lead range checked by
  // decodeRune, so it falls through to the one-byte invalid result.
  d = decodeRune(s, 2);  // inside the é
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.size, 1u);
  // Position equal to the size is the end case: size 0 tells a loop to stop rather than advance.
  d = decodeRune(s, s.size());
  EXPECT_EQ(d.size, 0u);
  EXPECT_FALSE(d.valid);
}

// Rows 0x7FF/0x800 sit on the two-to-three-byte boundary. For example, 0x800 gives E0 | (0x800 >>
// 12 = 0), then 80 | 0x20 = A0, then 80.
TEST(AppendRuneTest, EncodesAndReplacesImpossibleValues) {
  struct Case {
    char32_t in;
    std::string_view want;
  };
  const Case kCases[] = {
      {U'A', "A"},
      {0xE9, "\xc3\xa9"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0x20AC, "\xe2\x82\xac"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.in));
    // Starting from "x" checks that appendRune adds bytes after existing content instead of
    // replacing it.
    std::string out = "x";
    appendRune(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

// Every row runs all four helpers on the same input, so their views of invalid bytes stay
// consistent. For example, E2 82 fails validation, counts as 2 characters (two one-byte invalid
// decodes) and repairs to two U+FFFD.
TEST(Utf8Test, ValidatesCountsAndRepairs) {
  struct Case {
    std::string_view in;
    bool valid, ascii;
    size_t runes;
    std::string_view repaired;
  };
  // The last row uses the sv literal so the embedded NUL is part of the input. It is ASCII, valid
  // and one character.
  const Case kCases[] = {
      {""sv, true, true, 0, ""sv},
      {"abc"sv, true, true, 3, "abc"sv},
      {"h\xc3\xa9llo"sv, true, false, 5, "h\xc3\xa9llo"sv},
      {"\xf0\x9f\x98\x80x"sv, true, false, 2, "\xf0\x9f\x98\x80x"sv},
      {"a\xff"
       "b"sv,
       false, false, 3,
       "a\xef\xbf\xbd"
       "b"sv},
      {"\xe2\x82"sv, false, false, 2, "\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xed\xa0\x80"sv, false, false, 3, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\x7f\x00"sv, true, true, 2, "\x7f\x00"sv},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(isValidUtf8(c.in), c.valid);
    EXPECT_EQ(isAscii(c.in), c.ascii);
    EXPECT_EQ(runeCount(c.in), c.runes);
    EXPECT_EQ(toValidUtf8(c.in), c.repaired);
  }
}

// Rows trace the two backward scans. For "h" C3 A9 "llo" with limit 2, byte 2 is a continuation,
// so the cut steps to 1, and "h" ends in a valid character.
TEST(TruncateRunesTest, CutsAtACharacterBoundaryWithinTheLimit) {
  struct Case {
    std::string_view name;
    std::string_view in;
    int64_t max;
    std::string_view want;
  };
  // For "a" FF FE "b" with limit 2, FE is no continuation, but "a" FF does not end in a valid
  // character, so the second scan steps back to 1.
  const Case kCases[] = {
      {"zero limit", "abc"sv, 0, ""sv},
      {"negative limit", "hello"sv, -3, ""sv},
      {"ASCII cut", "abc"sv, 2, "ab"sv},
      {"exact length", "abc"sv, 3, "abc"sv},
      {"shorter than the limit", "abc"sv, 100, "abc"sv},
      {"before a two-byte letter", "h\xc3\xa9llo"sv, 1, "h"sv},
      {"inside a two-byte letter", "h\xc3\xa9llo"sv, 2, "h"sv},
      {"after a two-byte letter", "h\xc3\xa9llo"sv, 3, "h\xc3\xa9"sv},
      {"inside the only character", "\xe2\x82\xac"sv, 2, ""sv},
      {"inside a second three-byte character", "\xe2\x82\xac\xe2\x82\xac"sv, 5,
       "\xe2\x82\xac"sv},
      {"one short of a four-byte character", "\xf0\x9f\x98\x80"sv, 3, ""sv},
      {"a whole four-byte character", "\xf0\x9f\x98\x80"sv, 4, "\xf0\x9f\x98\x80"sv},
      // A cut never ends in a byte that does not form a character: invalid
      // bytes at the cut go with the part cut off...
      {"invalid lead bytes", "a\xff\xfe"
                             "b"sv,
       2, "a"sv},
      {"an incomplete sequence", "abc\xe2\x82xyz"sv, 5, "abc"sv},
      {"only invalid bytes", "\xff\xff\xff\xff"sv, 3, ""sv},
      // ...while those further back, and a genuine U+FFFD, are kept.
      {"invalid bytes further back", "a\xff"
                                     "bcd"sv,
       3, "a\xff"
          "b"sv},
      {"a genuine replacement character", "a\xef\xbf\xbdzz"sv, 4, "a\xef\xbf\xbd"sv},
      // Stray continuation bytes are stepped over to the byte before them.
      {"stray continuation bytes", "\x80\x80\x80"sv, 2, ""sv},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string_view got = truncateRunes(c.in, c.max);
    EXPECT_EQ(got, c.want);
    // A limit of 0 or less returns a default-constructed view, not one into the input, so the
    // pointer check applies only to non-empty results.
    if (!got.empty()) {
      EXPECT_EQ(got.data(), c.in.data());  // a prefix view, not a copy
    }
  }
}

// Each row counts decodeRune steps: an invalid byte such as FF advances one byte and counts as one
// character. A count past the end stops at the end.
TEST(FirstRunesTest, CountsCharactersNotBytes) {
  struct Case {
    std::string_view in;
    size_t n;
    std::string_view want;
  };
  const Case kCases[] = {
      {""sv, 3, ""sv},
      {"abc"sv, 0, ""sv},
      {"abc"sv, 10, "abc"sv},
      {"h\xc3\xa9llo"sv, 2, "h\xc3\xa9"sv},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80x"sv, 1, "\xf0\x9f\x98\x80"sv},
      {"a\xff"
       "b"sv,
       2, "a\xff"sv},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)) + " n " + std::to_string(c.n));
    EXPECT_EQ(firstRunes(c.in, c.n), c.want);
  }
}

}  // namespace
}  // namespace zelko
