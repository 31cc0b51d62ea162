#pragma once

// Text forms used by messages and files, each written once: double-quoted
// escaping (a %q placeholder), the plain number form (%v and JSON numbers),
// durations ("1.318s", "5m0s"), RFC 3339 UTC times and calendar dates.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko {

// The pieces of `s` between the occurrences of `separator`, empty pieces
// included: n separators give n + 1 pieces ("a\nb\n" gives "a", "b", "").
// Views into `s`.
std::vector<std::string_view> splitString(std::string_view s, char separator);

// ASCII letter case and blanks, as protocols (HTTP header names and lists,
// host names) compare them: no locale, no Unicode.
char asciiLower(char c);
std::string asciiLower(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// `s` without the spaces and tabs at either end.
std::string_view trimBlanks(std::string_view s);
// The value of a hexadecimal digit (either case), or -1.
int hexDigitValue(char c);
// Whether `c` may stand in an HTTP token (a method or a header name).
bool isTokenChar(char c);

// Calls `f` with each element of a comma-separated list, trimmed of blanks;
// empty elements included, so that callers can refuse them where they matter.
template <typename F>
void forEachListElement(std::string_view list, F f) {
  for (;;) {
    const size_t comma = list.find(',');
    f(trimBlanks(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// A double-quoted, backslash-escaped form: printable characters stay as they
// are; \a \b \f \n \r \t \v \\ \" escaped; other control and non-printable
// characters as \xNN, \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN.
std::string quote(std::string_view s);

// Characters that change how the surrounding text is shown rather than being
// shown: C0 controls and DEL, C1 controls (U+0080..U+009F), the bidirectional
// embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069) and the
// line and paragraph separators (U+2028, U+2029).
bool isControlOrOverride(char32_t c);

// `s` made safe to show on a terminal: every character of
// isControlOrOverride other than newline and tab is written as its escape, in
// the forms of quote() (ESC as \x1b, CR as \r, NUL as \x00, C1 controls as
// \u0080 to \u009f, U+202E as \u202e), as are bytes that are not valid UTF-8;
// everything else stays as it is. Text from outside (a log, a model's reply)
// shown raw could clear the screen, rewrite earlier lines, set the clipboard
// or reorder what the operator reads.
std::string escapeControls(std::string_view s);

// `s` with every character of isControlOrOverride removed, newline and tab
// kept only when `keep_line_breaks`; bytes that are not valid UTF-8 become
// U+FFFD. For text taken in from outside that is kept or shown later, where
// an escape would be no better than the raw byte.
std::string dropControls(std::string_view s, bool keep_line_breaks);

// escapeControls for text that must stay on one line (a report row, a list
// entry): newline and tab are written as their escapes too.
std::string escapeControlsInLine(std::string_view s);

// The plain (%v) form of a number: the shortest text that reads back to the
// same double, in positional notation unless the decimal exponent is below -4
// or at least 6, as Go's %v does ("5", "0.25", "100000", "1e+06",
// "1.23456789e+08", "1e-05").
std::string formatNumber(double v);

// A double as a JSON number: shortest round-trip digits, positional unless the
// exponent is below -6 or at least 21, exponents without leading zeros
// ("1e-7", "1e+21"). Negative zero is written "0", as every reader here
// reads "-0" back as 0. Non-finite values have no JSON form; they give "null".
std::string formatJsonNumber(double v);
void appendJsonNumber(std::string& out, double v);

// A duration in the compact form "1h2m3.5s", "1.318s", "5m0s", "250ms",
// "1.5µs", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-15T02:25:16.123Z": UTC, fraction trimmed of trailing zeros (and
// dropped when zero).
std::string formatRFC3339(SystemTime t);
// An instant read from RFC 3339 text and the offset the text was written in.
struct ParsedTime {
  SystemTime time;
  int32_t offset_seconds = 0;  // east of UTC; 0 for "Z"
};
// Parses an RFC 3339 date-time, "2026-01-02T03:04:05.5+01:00": the separator
// "T" and the zone "Z" in either letter case, an optional fraction of 1 to 9
// digits after a "." (a "," is ISO 8601's spelling, not RFC 3339's, and is
// refused), an offset "Z" or "+HH:MM"/"-HH:MM" up to 23:59. Refuses anything
// else, including impossible dates (February 30) and the leap second 60;
// nothing follows the offset.
//
// SystemTime counts nanoseconds in 64 bits, about the years 1678 to 2262. An
// instant outside is moved by whole 400-year cycles into that range: month,
// day, weekday and clock stay as written and only the year differs, so no
// text can overflow the arithmetic. This program never writes such times.
std::optional<ParsedTime> parseRFC3339(std::string_view s);
// "2026-12-15" in UTC.
std::string formatUtcDate(SystemTime t);
// "2026/12/15 02:25:16" in local time (the logger's prefix without its space).
std::string formatLocalStamp(SystemTime t);

}  // namespace zelko
