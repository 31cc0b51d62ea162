// Text forms shared by messages and files. Number and duration forms follow
// the conventions operators see elsewhere in Unix tooling written in Go, so
// "1.318s" and "1e+21" look the way they expect.

#include "base/text.h"

#include <algorithm>

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <utf8proc.h>

#include "base/utf8.h"

namespace zelko {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The only separator shown as it is is the plain space. Other separators and the C categories
// (controls, format characters, surrogates, private use, unassigned) fall to the default and are
// escaped by the caller.
bool isPrintRune(char32_t r) {
  if (r == U' ') return true;
  // ASCII controls and DEL are settled here without asking the library.
  if (r < 0x20 || r == 0x7f) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes exactly `digits` hex digits, starting with the most significant nibble. For example, v
// 0x7f with digits 2 and prefix 'x' shifts by 4 and then 0, giving \x7f.
void appendHexEscape(std::string& out, char prefix, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Shortest round-trip decimal digits of a finite, non-zero |v|: the digit string
// (no leading or trailing zeros) and the decimal exponent of its first digit.
struct Digits {
  std::string digits;
  int exp;
};

// to_chars in scientific form without a precision gives the shortest text that reads back as the
// same double. For example, 0.001234 gives "1.234e-03", so digits is "1234" and exp is -3.
Digits shortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  Digits d{{}, std::atoi(std::string(text.substr(e + 1)).c_str())};
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

void appendPositional(std::string& out, const Digits& d) {
  const int nd = static_cast<int>(d.digits.size());
  // With digits "1234": exp -3 makes point -2, giving "0.001234"; exp 5 makes point 6, which is
  // past the 4 digits, giving "123400"; exp 1 makes point 2, giving "12.34".
  const int point = d.exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(d.digits);
  } else if (point >= nd) {
    out.append(d.digits);
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(point), std::string::npos);
  }
}

// The first digit is followed by a point only when more digits follow. pad_exponent gives at least
// two exponent digits, so 1.5e7 comes out as "1.5e+07" padded and "1.5e+7" unpadded.
void appendExponent(std::string& out, const Digits& d, bool pad_exponent) {
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(d.exp < 0 ? '-' : '+');
  int e = std::abs(d.exp);
  if (pad_exponent && e < 10) out.push_back('0');
  out.append(std::to_string(e));
}

// Appends `v` (>= 0) divided by 10^prec with its fraction trimmed of zeros.
void appendFraction(std::string& out, uint64_t v, int prec) {
  // Callers pass prec of at most 9, so scale stays within 10^9. For example, v 1500 with prec 3
  // gives "1" then ".5".
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out.append(std::to_string(v / scale));
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10)
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out.append(digits);
}

}  // namespace

// n separators give n + 1 pieces, so empty input gives one empty piece, and adjacent separators
// give empty pieces between them. The pieces are views into s and must not outlive it.
std::vector<std::string_view> splitString(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at; (at = s.find(separator, start)) != std::string_view::npos; start = at + 1) {
    pieces.push_back(s.substr(start, at - start));
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

namespace {

// The backslash form of a character that is not shown as it is: the short
// escapes where C has one, else \xNN, \uNNNN or \UNNNNNNNN.
void appendRuneEscape(std::string& out, char32_t r) {
  switch (r) {
    case U'\a':
      out.append("\\a");
      return;
    case U'\b':
      out.append("\\b");
      return;
    case U'\f':
      out.append("\\f");
      return;
    case U'\n':
      out.append("\\n");
      return;
    case U'\r':
      out.append("\\r");
      return;
    case U'\t':
      out.append("\\t");
      return;
    case U'\v':
      out.append("\\v");
      return;
    default:
      if (r < U' ' || r == 0x7f) {
        appendHexEscape(out, 'x', static_cast<uint32_t>(r), 2);
      } else if (r < 0x10000) {
        appendHexEscape(out, 'u', static_cast<uint32_t>(r), 4);
      } else {
        appendHexEscape(out, 'U', static_cast<uint32_t>(r), 8);
      }
  }
}

}  // namespace

// Each byte that does not start a valid UTF-8 sequence becomes \xNN on its own, and decoding
// resumes at the next byte. A quote or backslash gets a backslash before it. Printable runes are
// copied as their original bytes; everything else goes through appendRuneEscape.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    if (!d.valid) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    if (r == U'"' || r == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, d.size));
    } else {
      appendRuneEscape(out, r);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// Covers the ASCII controls, DEL, the C1 controls, the bidirectional embeddings and overrides
// (U+202A to U+202E) and isolates (U+2066 to U+2069), and the line and paragraph separators.
bool isControlOrOverride(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

namespace {

// When keep_line_breaks is set, only \n and \t stay in the plain run. Otherwise they end the run
// and are then escaped like \r and every other control. A rune that is not a control or override
// is copied even when it is not printable.
std::string escapeControlsKeeping(std::string_view s, bool keep_line_breaks) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII runs are copied as they are.
    const size_t run_start = i;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80 || c == 0x7f) break;
      if (c < 0x20 && !(keep_line_breaks && (c == '\n' || c == '\t'))) break;
      ++i;
    }
    out.append(s.substr(run_start, i - run_start));
    if (i == s.size()) break;
    DecodedRune d = decodeRune(s, i);
    if (!d.valid) {
      // A stray byte from 0x80 on is a C1 control to a terminal that is not
      // in UTF-8 mode.
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (isControlOrOverride(d.rune)) {
      appendRuneEscape(out, d.rune);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

}  // namespace

std::string escapeControls(std::string_view s) { return escapeControlsKeeping(s, true); }

// Bytes that do not decode become kReplacementChar. Controls and overrides are removed outright;
// \n and \t are kept only when keep_line_breaks is set.
std::string dropControls(std::string_view s, bool keep_line_breaks) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    // line_break is read even for an invalid decode, but only the valid branch uses it.
    const bool line_break = d.rune == U'\n' || d.rune == U'\t';
    if (!d.valid) {
      appendRune(out, kReplacementChar);
    } else if ((line_break && keep_line_breaks) || !isControlOrOverride(d.rune)) {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string escapeControlsInLine(std::string_view s) { return escapeControlsKeeping(s, false); }

// The sign comes from signbit, so -0.0 gives "-0". Decimal exponents from -4 to 5 are written
// positionally and others in exponent form: 0.0001 gives "0.0001", 0.00001 gives "1e-05", and
// 1234567 gives "1.234567e+06".
std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return out;
  }
  Digits d = shortestDigits(v);
  if (d.exp < -4 || d.exp >= 6) {
    appendExponent(out, d, /*pad_exponent=*/true);
  } else {
    appendPositional(out, d);
  }
  return out;
}

// Non-finite values are written as null, the only spelling JSON allows for them.
void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Both zeros are written "0". Every reader of our files takes "-0" for the
  // integer 0, so a written "-0" would come back without its sign and encode
  // differently the second time; one spelling keeps decode-then-encode a
  // fixed point.
  if (v == 0) {
    out.push_back('0');
    return;
  }
  if (v < 0) out.push_back('-');
  Digits d = shortestDigits(v);
  double a = std::fabs(v);
  // The switch to exponent form goes by magnitude. 1e20 gives "100000000000000000000", 1e21 gives
  // "1e+21", and 1e-7 gives "1e-7".
  if (a < 1e-6 || a >= 1e21) {
    appendExponent(out, d, /*pad_exponent=*/false);
  } else {
    appendPositional(out, d);
  }
}

std::string formatJsonNumber(double v) {
  std::string out;
  appendJsonNumber(out, v);
  return out;
}

// Below a second, one unit with a trimmed fraction is used: 1500 ns gives "1.5µs" and 2500000 ns
// gives "2.5ms". From a second on, the form is hours, minutes and seconds. Minutes are written
// whenever hours are: 3605 s gives "1h0m5s", and 90 s gives "1m30s".
std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Negating in unsigned arithmetic is well defined, so even the most negative count gets its full
  // magnitude.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (n < 0) out.push_back('-');
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u < 1000) {
      appendFraction(out, u, 0);
      out.append("ns");
    } else if (u < 1000000) {
      appendFraction(out, u, 3);
      out.append("µs");
    } else {
      appendFraction(out, u, 6);
      out.append("ms");
    }
    return out;
  }
  uint64_t seconds = u / kSecond;
  uint64_t hours = seconds / 3600;
  uint64_t minutes = (seconds / 60) % 60;
  if (hours > 0) out.append(std::to_string(hours)).push_back('h');
  if (hours > 0 || minutes > 0) out.append(std::to_string(minutes)).push_back('m');
  // The remaining seconds and the sub-second nanoseconds are joined into one nanosecond count. For
  // example, 1318000000 ns gives "1.318".
  appendFraction(out, (seconds % 60) * kSecond + u % kSecond, 9);
  out.push_back('s');
  return out;
}

std::string formatRFC3339(SystemTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a negative remainder is moved into the previous second. For
  // example, -1 ns becomes secs -1 and frac 999999999, which is 1969-12-31T23:59:59.999999999Z.
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (frac != 0) {
    char digits[10];
    // The nanoseconds are padded to nine digits, then trailing zeros are cut: 500000000 gives
    // ".5".
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string_view f(digits, 9);
    while (!f.empty() && f.back() == '0') f.remove_suffix(1);
    out.push_back('.');
    out.append(f);
  }
  out.push_back('Z');
  return out;
}

namespace {

// Reads `n` decimal digits at `pos`; false when any is missing or not a digit.
bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  // The bounds check comes first, so the loop never reads past s.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, for any
// year (no time_t or tm range to overflow).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so the leap day falls at the end of the year. For 1970-01-01:
  // y becomes 1969, era 4, yoe 369, doy 306 and doe 135080. 4 times 146097 plus 135080 is 719468,
  // giving day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// m must be from 1 to 12; parseRFC3339 checks the month before it calls this.
int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The fraction after "." as nanoseconds, advancing `pos`; nothing when there
// are no digits or more than nine.
std::optional<int64_t> readFraction(std::string_view s, size_t& pos) {
  // pos enters on the '.', which ++ skips. ".5" gives 500000000; a lone "." or a tenth digit gives
  // nothing.
  const size_t start = ++pos;
  int64_t nanos = 0;
  int64_t scale = 100000000;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    if (pos - start >= 9) return std::nullopt;
    nanos += (s[pos] - '0') * scale;
    scale /= 10;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return nanos;
}

// "Z", "z", "+HH:MM" or "-HH:MM" making up the whole rest of `s`, as seconds
// east of UTC.
std::optional<int32_t> readOffset(std::string_view s, size_t pos) {
  // A Z must be the last character. "+05:30" gives 19800 and "-01:00" gives -3600.
  if (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return 0;
  int oh = 0, om = 0;
  if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || s[pos + 3] != ':' ||
      !readDigits(s, pos + 1, 2, oh) || !readDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  return (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
}

}  // namespace

std::optional<ParsedTime> parseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int year, month, day, hour, minute, second;
  // At least 20 characters guarantees that every index up to s[19] exists; the shortest valid
  // form, with "Z", is exactly 20.
  if (s.size() < 20 || !readDigits(s, 0, 4, year) || s[4] != '-' ||
      !readDigits(s, 5, 2, month) || s[7] != '-' || !readDigits(s, 8, 2, day) ||
      (s[10] != 'T' && s[10] != 't') || !readDigits(s, 11, 2, hour) || s[13] != ':' ||
      !readDigits(s, 14, 2, minute) || s[16] != ':' || !readDigits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The day is checked against its own month and the year's leap rule, so 2001-02-29 fails. A leap
  // second (60) is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    auto fraction = readFraction(s, pos);
    if (!fraction) return std::nullopt;
    nanos = *fraction;
  }
  auto offset = readOffset(s, pos);
  if (!offset) return std::nullopt;

  // The offset is subtracted to reach UTC, so 2000-01-01T05:30:00+05:30 is midnight UTC.
  int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - *offset;
  // 400 Gregorian years are a whole number of days and of weeks, so the
  // shift keeps the calendar date and the clock.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  constexpr int64_t kCycle = int64_t{146097} * 86400;
  while (secs >= kLimit) secs -= kCycle;
  while (secs <= -kLimit) secs += kCycle;
  const auto since_epoch = std::chrono::nanoseconds(secs * 1000000000 + nanos);
  return ParsedTime{SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch)),
                    *offset};
}

std::string formatUtcDate(SystemTime t) {
  // to_time_t drops any fraction of a second; only the UTC calendar date is written.
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string formatLocalStamp(SystemTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // localtime_r uses the process's time zone, so the same instant reads differently on machines
  // set to different zones.
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Only A to Z are changed; bytes of multi-byte UTF-8 sequences pass through unchanged.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// Only spaces and tabs are trimmed, from both ends; other whitespace stays.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps A to Z onto a to z, so one range test covers letters of both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is not a hex digit, in either case.
  return -1;
}

}  // namespace zelko
