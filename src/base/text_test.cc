// The text forms appear verbatim in messages, replay output and files, so each
// is pinned down by a table of exact strings.

#include "base/text.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace zelko {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using std::chrono::nanoseconds;

// Builds a UTC instant from calendar fields through sys_days, so expected values never depend on
// the local zone or the C library; the fraction is added last, so utc(2026, 12, 15, 2, 25, 16,
// 120ms) is 02:25:16.120.
SystemTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
               nanoseconds frac = 0ns) {
  auto day = std::chrono::sys_days{std::chrono::year{y} / mo / d};
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(
      day.time_since_epoch() + std::chrono::hours{h} + std::chrono::minutes{mi} +
      std::chrono::seconds{s} + frac)};
}

TEST(SplitStringTest, KeepsEveryPieceEmptyOnesIncluded) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  // n separators give n + 1 pieces: "\n" is one separator and so two empty pieces, and even ""
  // yields one empty piece rather than none.
  const Case kCases[] = {
      {""sv, {""sv}},
      {"a"sv, {"a"sv}},
      {"a\nb"sv, {"a"sv, "b"sv}},
      {"a\nb\n"sv, {"a"sv, "b"sv, ""sv}},
      {"\n\na\n"sv, {""sv, ""sv, "a"sv, ""sv}},
      {"\n"sv, {""sv, ""sv}},
  };
  for (const Case& c : kCases) {
    // PrintToString shows the newlines as escapes, so a failing case names its input readably in
    // the trace.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(splitString(c.in, '\n'), c.want);
  }
}

TEST(QuoteTest, EscapesLikeAGoStringLiteral) {
  struct Case {
    std::string_view in, want;
  };
  // The expected forms are raw strings, so each backslash in them is a literal character of
  // quote()'s output. The sv suffix keeps embedded NULs, so "\x00"sv is one byte, not an empty
  // view. Valid printable UTF-8 (é, emoji, CJK, a real U+FFFD) is expected back byte for byte
  // inside the quotes. A truncated sequence or an encoded surrogate gives \xNN for every byte.
  const Case kCases[] = {
      {""sv, R"("")"},
      {"plain text"sv, R"("plain text")"},
      {"a\"b\\c\n"sv, R"("a\"b\\c\n")"},
      {"'single' %v"sv, R"("'single' %v")"},
      {"\t\r\a\b\f\v"sv, R"("\t\r\a\b\f\v")"},
      {"\x00"sv, R"("\x00")"},
      {"\x1b[0m"sv, R"("\x1b[0m")"},
      {"\x7f"sv, R"("\x7f")"},
      {"\xff"sv, R"("\xff")"},
      {"a\xe2\x82"sv, R"("a\xe2\x82")"},                 // truncated sequence: each byte
      {"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"},           // encoded surrogate is invalid
      {"\xc3\xa9t\xc3\xa9"sv, "\"\xc3\xa9t\xc3\xa9\""},  // é kept
      {"\xf0\x9f\x98\x80"sv, "\"\xf0\x9f\x98\x80\""},    // emoji kept
      {"\xe6\x97\xa5\xe6\x9c\xac"sv, "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""},     // a real U+FFFD is printable
      {"\xe2\x80\xa8"sv, R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf"sv, R"("\ufeff")"},          // byte order mark
      {"\xc2\xa0"sv, R"("\u00a0")"},              // no-break space is not printable
      {"\xc2\x85"sv, R"("\u0085")"},              // C1 control
      {"\xf3\xa0\x80\x81"sv, R"("\U000e0001")"},  // language tag
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(EscapeControlsTest, ShowsEveryControlCharacterAndNothingElse) {
  struct Case {
    std::string_view in, want;
  };
  // Literals like "\xc2\x9b" "31m" are split because a \x escape takes every hex digit after it,
  // and "\x9b31m" would read as one escape. Expected BEL comes out as \a and NUL as \x00, the
  // quote() forms. Zero-width space and RLM are not in isControlOrOverride, so they stay raw.
  const Case kCases[] = {
      {""sv, ""},
      {"plain \"text\" \\ with\nlines\tand tabs\n"sv, "plain \"text\" \\ with\nlines\tand tabs\n"},
      {"\x1b[2J\x1b[H"sv, R"(\x1b[2J\x1b[H)"},                          // clear screen
      {"\x1b]52;c;cGF5bG9hZA==\x07"sv, R"(\x1b]52;c;cGF5bG9hZA==\a)"},  // clipboard write
      {"ok\rfake"sv, R"(ok\rfake)"},
      {"a\0b"sv, R"(a\x00b)"},
      {"\b\f\v\x7f"sv, R"(\b\f\v\x7f)"},
      {"\xc2\x9b"
       "31m"sv,
       R"(\u009b31m)"},  // C1 CSI
      {"\xc2\x85\xc2\x9f"sv, R"(\u0085\u009f)"},
      {"\x9b"
       "31m"sv,
       R"(\x9b31m)"},  // a lone C1 byte is not UTF-8
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0"sv,
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0"},  // printable text stays
      // Reordering and line breaking that the terminal would act on.
      {"ls \xe2\x80\xaetxt.exe\xe2\x80\xac"sv, R"(ls \u202etxt.exe\u202c)"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\xa8\xe2\x80\xa9"sv, R"(\u2066x\u2069\u2028\u2029)"},
      {"\xe2\x80\x8b\xe2\x80\x8f"sv, "\xe2\x80\x8b\xe2\x80\x8f"},  // zero width, RLM: shown
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(escapeControls(c.in), c.want);
  }
}

TEST(EscapeControlsTest, InLineFormAlsoEscapesLineBreaksAndTabs) {
  struct Case {
    std::string_view in, want;
  };
  // The same input kinds as escapeControls, except that newline and tab must now come out as \n
  // and \t, so one value cannot forge an extra row or column.
  const Case kCases[] = {
      {""sv, ""},
      {"model\nFAKE ROW\tx"sv, R"(model\nFAKE ROW\tx)"},
      {"\x1b[2Jgone\x07"sv, R"(\x1b[2Jgone\a)"},
      {"caf\xc3\xa9 \xe2\x80\xae"sv, R"(café \u202e)"},
      {"plain text"sv, "plain text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(escapeControlsInLine(c.in), c.want);
  }
}

TEST(DropControlsTest, RemovesWhatEscapeControlsWouldEscape) {
  struct Case {
    std::string_view in, multi_line, one_line;
  };
  // Each input is checked in both modes: ESC, BEL and DEL vanish, leaving "[31m" as plain text. CR
  // is dropped in both modes, while \n and \t survive only in the multi-line one. A lone 0xff
  // becomes the three bytes of U+FFFD rather than disappearing.
  const Case kCases[] = {
      {""sv, "", ""},
      {"plain caf\xc3\xa9"sv, "plain caf\xc3\xa9", "plain caf\xc3\xa9"},
      {"a\x1b[31mred\x07\x7f"sv, "a[31mred", "a[31mred"},
      {"line\none\ttab\r\n"sv, "line\none\ttab\n", "lineonetab"},
      {"\xc2\x9b"
       "31m \xe2\x80\xae"
       "evil\xe2\x80\xac"sv,
       "31m evil", "31m evil"},
      {"bad \xff byte"sv, "bad \xef\xbf\xbd byte", "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dropControls(c.in, true), c.multi_line);
    EXPECT_EQ(dropControls(c.in, false), c.one_line);
  }
}

TEST(FormatNumberTest, UsesTheShortestFormWithExponentOutsideMinus4To5) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The boundaries are 999999 positional against 1e6 as "1e+06", and 0.0001 positional against
  // 0.00001 as "1e-05". Exponents get at least two digits ("1e+06") but as many as needed
  // ("1e+100"). 0.1 + 0.2 needs all 17 digits to read back, and -0.0 keeps its sign here, unlike
  // the JSON form.
  const Case kCases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {-2.5, "-2.5"},
      {0.25, "0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.5, "123456.5"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {123456789.0, "1.23456789e+08"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatNumber(c.in), c.want);
  }
}

TEST(FormatJsonNumberTest, IsPositionalBetween1eMinus6And1e21) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The boundaries are 1e20 written out in full against 1e21 as "1e+21", and 0.000001 positional
  // against 1e-7 as "1e-7" with no padded exponent. 12345678901234567890.0 is written as its
  // shortest round-trip digits followed by zeros. NaN and both infinities give "null", and -0.0
  // gives "0".
  const Case kCases[] = {
      {0, "0"},
      {-0.0, "0"},
      {5, "5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatJsonNumber(c.in), c.want);
    // A non-empty prefix shows that appendJsonNumber appends after what the buffer already holds
    // and produces the same text as formatJsonNumber.
    std::string out = "[";
    appendJsonNumber(out, c.in);
    EXPECT_EQ(out, "[" + std::string(c.want));
  }
}

TEST(FormatDurationTest, WritesTheCompactForm) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  // Below a second the unit follows the size (ns, µs written as the UTF-8 micro sign "\xc2\xb5",
  // ms), with a fraction as needed. From a minute up, minutes and seconds are always written, even
  // when zero ("5m0s", "1h0m0s"). The extremes 2^63 − 1 ns and −2^63 ns check that a full-range
  // value, and a negative one whose magnitude int64 cannot hold, are written without overflow.
  const Case kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {-1500ns, "-1.5\xc2\xb5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1318ms, "1.318s"},
      {-1s, "-1s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {100h, "100h0m0s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.in), c.want);
  }
}

TEST(FormatRFC3339Test, WritesUtcWithTrimmedFraction) {
  struct Case {
    SystemTime in;
    std::string_view want;
  };
  // 120ms trims to ".12" and 1ns keeps all nine digits. Half a second before the epoch must read
  // 1969-12-31T23:59:59.5, so the date and second are found by flooring, not by truncating toward
  // zero.
  const Case kCases[] = {
      {SystemTime{}, "1970-01-01T00:00:00Z"},
      {utc(2026, 12, 15, 2, 25, 16), "2026-12-15T02:25:16Z"},
      {utc(2026, 12, 15, 2, 25, 16, 120ms), "2026-12-15T02:25:16.12Z"},
      {utc(2026, 12, 15, 2, 25, 16, 123456789ns), "2026-12-15T02:25:16.123456789Z"},
      {utc(2026, 12, 15, 2, 25, 16, 1ns), "2026-12-15T02:25:16.000000001Z"},
      {utc(2024, 2, 29, 23, 59, 59, 500ms), "2024-02-29T23:59:59.5Z"},
      {SystemTime{} - 500ms, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatRFC3339(c.in), c.want);
  }
}

// An instant given as seconds since the Unix epoch plus nanoseconds, to state expected values
// independently of utc().
SystemTime unixTime(int64_t seconds, int64_t nanos = 0) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                     nanoseconds(nanos)));
}

TEST(ParseRFC3339Test, AcceptsAnyOffsetAndFraction) {
  struct Case {
    std::string_view in;
    SystemTime want;
    int32_t offset;
  };
  // Every offset case below names this same instant: the written local time minus the offset is
  // UTC. For example 03:25:16+01:00 minus one hour is 02:25:16, and 21:25:16-05:00 plus five hours
  // is 02:25:16 the next day.
  const SystemTime base = utc(2026, 12, 15, 2, 25, 16);
  // For the last offset cases, 08:00:16.25+05:35 minus 5h35m is 02:25:16.25, and local 02:25:16 at
  // +23:59 is 23h59m earlier in UTC, hence base - 23h - 59min.
  const Case kCases[] = {
      {"2026-12-15T02:25:16Z", base, 0},
      {"2026-12-15T03:25:16+01:00", base, 3600},
      {"2026-12-14T21:25:16-05:00", base, -5 * 3600},
      {"2026-12-15T02:25:16+00:00", base, 0},
      {"2026-12-15T02:25:16.5Z", base + 500ms, 0},
      {"2026-12-15T02:25:16.123456789Z", base + 123456789ns, 0},
      {"2026-12-15T08:00:16.25+05:35", base + 250ms, 5 * 3600 + 35 * 60},
      {"1969-12-31T23:59:59.5Z", SystemTime{} - 500ms, 0},
      {"2026-01-01T09:05:31Z", unixTime(1767258331), 0},
      {"2026-01-01T09:05:31.123456789Z", unixTime(1767258331, 123456789), 0},
      {"2026-01-01T11:05:31+02:00", unixTime(1767258331), 7200},
      {"2026-01-01T04:35:31-04:30", unixTime(1767258331), -16200},
      {"2024-02-29T00:00:00Z", unixTime(1709164800), 0},
      {"1970-01-01T00:00:00Z", SystemTime{}, 0},
      {"2026-12-15T02:25:16+23:59", base - 23h - 59min, 23 * 3600 + 59 * 60},
      // Lower-case separator and zone letter are RFC 3339 too.
      {"2026-12-15t02:25:16z", base, 0},
      {"2026-12-15t02:25:16.5Z", base + 500ms, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::optional<ParsedTime> got = parseRFC3339(c.in);
    // ASSERT returns from the whole test, ending the remaining cases too, but it keeps the next
    // lines from dereferencing an empty optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->time, c.want);
    EXPECT_EQ(got->offset_seconds, c.offset);
  }
}

TEST(ParseRFC3339Test, RejectsMalformedTimes) {
  // Every entry must give nullopt: wrong separators, offset shapes, empty or over-long fractions,
  // out-of-range fields, anything after the offset and a leading sign.
  const std::string_view kBad[] = {
      "",
      "x",
      "2026-12-15",
      "2026-12-15T02:25:16",               // no offset
      "2026-12-15 02:25:16Z",              // space instead of T
      "2026-12-15T02:25:16+0100",          // offset without colon
      "2026-12-15T02:25:16+2:00",          // one-digit offset hour
      "2026-12-15T02:25:16+24:00",         // offset hour
      "2026-12-15T02:25:16.Z",             // empty fraction
      "2026-12-15T02:25:16,5Z",            // ISO 8601's comma is not RFC 3339
      "2026-12-15T02:25:16.1234567891Z",   // more than nanoseconds
      "2026-13-01T00:00:00Z",              // month
      "2026-02-30T00:00:00Z",              // day of the month
      "2025-02-29T00:00:00Z",              // not a leap year
      "2026-12-15T24:00:00Z",              // hour
      "2026-12-15T02:60:00Z",              // minute
      "2026-12-15T02:25:60Z",              // leap second
      "2026-12-15T02:25:16Zjunk",          // trailing text
      "2026-12-15T02:25:16.123Z ",         // trailing space
      "+2026-12-15T02:25:16Z",             // signed year
      "2026-12-15T02:25:16\0Z",            // NUL
  };
  for (std::string_view s : kBad) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(parseRFC3339(s).has_value());
  }
}

TEST(ParseRFC3339Test, ReadsBackWhatFormatWrites) {
  // One nanosecond before the epoch formats as 1969-12-31T23:59:59.999999999Z, so a round trip
  // needs all nine fraction digits and the same flooring on the way back in.
  const SystemTime kTimes[] = {utc(2026, 12, 15, 2, 25, 16, 120ms),
                               utc(2000, 1, 1, 0, 0, 0, 999999999ns), SystemTime{} - 1ns};
  for (SystemTime t : kTimes) {
    std::string text = formatRFC3339(t);
    SCOPED_TRACE(text);
    std::optional<ParsedTime> back = parseRFC3339(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->time, t);
  }
}

// Years outside what SystemTime holds are brought into range by whole
// 400-year cycles, which keep the date and the clock: no overflow, whatever
// the year.
TEST(ParseRFC3339Test, MovesFarYearsByWholeCyclesKeepingDateAndClock) {
  struct Case {
    std::string_view in;
    std::string_view want;  // formatRFC3339 of the instant
  };
  // Each year shown moves by the fewest 400-year cycles that land in range: 0001 + 5 × 400 = 2001,
  // 9999 − 20 × 400 = 1999. The offset is applied first, so 0000-01-01T00:00+23:59 is 23:59
  // earlier, on the last day of year −1, which becomes 1999-12-31T00:01. 9999-12-31T23:59:59-23:59
  // falls in year 10000 and becomes 2000-01-01T23:58:59. Early 1677-09-21 and mid-2262-04-12 sit
  // just outside the 64-bit nanosecond range and each move by one cycle.
  const Case kCases[] = {
      {"0001-01-01T00:00:00Z", "2001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "2000-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00+23:59", "1999-12-31T00:01:00Z"},
      {"1677-09-21T00:12:43Z", "2077-09-21T00:12:43Z"},
      {"2262-04-12T00:00:00.5Z", "1862-04-12T00:00:00.5Z"},
      {"9999-12-31T23:59:59.999999999Z", "1999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59-23:59", "2000-01-01T23:58:59Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},  // in range: unchanged
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::optional<ParsedTime> got = parseRFC3339(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(formatRFC3339(got->time), c.want);
  }
}

TEST(FormatUtcDateTest, WritesYearMonthDayInUtc) {
  struct Case {
    SystemTime in;
    std::string_view want;
  };
  // The last millisecond of a day stays on that day, and one second before the epoch is
  // 1969-12-31.
  const Case kCases[] = {
      {SystemTime{}, "1970-01-01"},
      {utc(2026, 12, 15, 23, 59, 59, 999ms), "2026-12-15"},
      {utc(2026, 1, 2), "2026-01-02"},
      {SystemTime{} - 1s, "1969-12-31"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatUtcDate(c.in), c.want);
  }
}

TEST(FormatLocalStampTest, WritesLocalDateAndTime) {
  struct Case {
    const char* tz;
    std::string_view want;
  };
  // POSIX zone strings count offsets westward: "ZLK-5" is five hours east of UTC.
  const Case kCases[] = {
      {"UTC0", "2026/12/15 02:25:16"},
      {"ZLK-5", "2026/12/15 07:25:16"},
      {"ZLK+3", "2026/12/14 23:25:16"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tz);
    testing::ScopedEnv zone("TZ", c.tz);
    tzset();  // the C library reads TZ again only when asked
    // The 900ms fraction is dropped, not rounded, so the stamp still shows second 16.
    EXPECT_EQ(formatLocalStamp(utc(2026, 12, 15, 2, 25, 16, 900ms)), c.want);
  }
  tzset();  // back to the zone the process had
}

}  // namespace
}  // namespace zelko
