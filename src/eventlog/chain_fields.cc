// A recursive-descent check of the writer's compact form. It accepts less
// than JSON does, on purpose: whatever it accepts, the full decoder accepts
// with the same seq and prev (numbers short enough to be exact, no surrogate
// escapes, nesting far below the parser's limit, no white space, each key
// once, in the writer's order). Invalid UTF-8 inside a text does not matter:
// the decoder reads it as U+FFFD and still has a record.

#include "eventlog/chain_fields.h"

#include <emmintrin.h>

#include <cstring>

#include "base/text.h"

namespace zelko::eventlog {
namespace {

constexpr int kMaxDepth = 32;
constexpr int kMaxNumberDigits = 15;  // each of the integer and fraction parts

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A byte that may stand for itself inside a JSON string.
bool isPlain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool atEnd() const { return p_ == end_; }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string at the cursor; `body` is what lies between its quotes, escapes
  // unread, and `escaped` tells whether it holds any.
  bool string(std::string_view* body = nullptr, bool* escaped = nullptr) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    bool any_escape = false;
    for (;;) {
      skipPlain();
      if (p_ == end_) return false;
      if (*p_ == '"') break;
      if (*p_ != '\\') return false;  // a raw control character
      any_escape = true;
      if (!escape()) return false;
    }
    if (body) *body = std::string_view(start, static_cast<size_t>(p_ - start));
    if (escaped) *escaped = any_escape;
    ++p_;
    return true;
  }

  // A decimal integer without sign or leading zero, of at most `max_digits`.
  bool unsignedInteger(int max_digits, uint64_t* value) {
    const char* start = p_;
    uint64_t v = 0;
    while (p_ != end_ && isDigit(*p_)) v = v * 10 + static_cast<uint64_t>(*p_++ - '0');
    const auto n = p_ - start;
    if (n == 0 || n > max_digits || (n > 1 && *start == '0')) return false;
    if (value) *value = v;
    return true;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        return string();
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth || !literal("{")) return false;
    if (literal("}")) return true;
    do {
      if (!string() || !literal(":") || !value(depth)) return false;
    } while (literal(","));
    return literal("}");
  }

 private:
  // Moves past bytes that stand for themselves, sixteen at a time while the
  // line has that many left.
  void skipPlain() {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1f);
    while (end_ - p_ >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Bytes up to 0x1f equal their maximum with 0x1f.
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(chunk, below_space), below_space);
      const __m128i stop = _mm_or_si128(
          control, _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
    while (p_ != end_ && isPlain(static_cast<unsigned char>(*p_))) ++p_;
  }

  // An escape at the cursor (on its backslash). A \u escape of a surrogate
  // is left to the full decoder, which pairs them.
  bool escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        return true;
      case 'u': {
        if (end_ - p_ < 6) return false;
        for (int i = 2; i < 6; ++i) {
          if (!isHex(p_[i])) return false;
        }
        const char high = static_cast<char>(p_[2] | 0x20);  // lower case
        const char next = static_cast<char>(p_[3] | 0x20);
        if (high == 'd' && (next == '8' || next == '9' || (next >= 'a' && next <= 'f'))) {
          return false;
        }
        p_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth || !literal("[")) return false;
    if (literal("]")) return true;
    do {
      if (!value(depth)) return false;
    } while (literal(","));
    return literal("]");
  }

  // A number whose value a double holds exactly enough that any parser
  // reads it: at most 15 digits before and after the point, and an exponent
  // of at most two digits.
  bool number() {
    literal("-");
    if (!unsignedInteger(kMaxNumberDigits, nullptr)) return false;
    if (literal(".")) {
      const char* start = p_;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      if (p_ == start || p_ - start > kMaxNumberDigits) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* start = p_;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      if (p_ == start || p_ - start > 2) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

bool isPrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// No byte at or above 0x80, tested eight at a time: a prev is 64 bytes on
// every line, and a byte loop over it cost a quarter of the scan.
bool isAscii(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080u) == 0;
}

// The writer's time, "YYYY-MM-DDTHH:MM:SS" with an optional fraction of one
// to nine digits and then "Z", on a day that every month has. Checked in
// place at a fraction of a full parse's cost; any other time (days 29 to 31,
// offsets, lower-case letters) is left to parseRFC3339.
bool isWriterTime(std::string_view t) {
  if (t.size() < 20 || t.size() == 21 || t.size() > 30 || t.back() != 'Z') return false;
  const char* p = t.data();
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!isDigit(p[i])) return false;
  }
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':') return false;
  auto two = [p](size_t i) { return (p[i] - '0') * 10 + (p[i + 1] - '0'); };
  const int month = two(5), day = two(8);
  if (month < 1 || month > 12 || day < 1 || day > 28 || two(11) > 23 || two(14) > 59 ||
      two(17) > 59) {
    return false;
  }
  if (t.size() == 20) return true;
  if (p[19] != '.') return false;
  for (size_t i = 20; i + 1 < t.size(); ++i) {
    if (!isDigit(p[i])) return false;
  }
  return true;
}

}  // namespace

bool scanChainFields(std::string_view line, ChainFields& out) {
  Scanner s(line);
  std::string_view time;
  bool escaped = false;
  if (!s.literal(R"({"t":)") || !s.string(&time, &escaped) || escaped) return false;
  if (!isWriterTime(time) && (!isPrintableAscii(time) || !parseRFC3339(time))) return false;
  // 19 digits stay below 2^64, and the decoder takes any integer up to that.
  if (!s.literal(R"(,"seq":)") || !s.unsignedInteger(19, &out.seq)) return false;
  if (!s.literal(R"(,"session":)") || !s.string()) return false;
  if (!s.literal(R"(,"kind":)") || !s.string()) return false;
  if (s.literal(R"(,"text":)") && !s.string()) return false;
  if (s.literal(R"(,"meta":)") && !s.object(0)) return false;
  out.prev = {};
  if (s.literal(R"(,"prev":)")) {
    // The string's scan has ruled out control bytes; an ASCII prev is read
    // by the decoder byte for byte.
    if (!s.string(&out.prev, &escaped) || escaped || !isAscii(out.prev)) return false;
  }
  return s.literal("}") && s.atEnd();
}

}  // namespace zelko::eventlog
