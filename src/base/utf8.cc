// UTF-8 decoding that never fails: an invalid byte is one replacement
// character, so counts, cuts and escapes stay defined for any input.

#include "base/utf8.h"

namespace zelko {

DecodedRune decodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kReplacementChar, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune bad{kReplacementChar, 1, false};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    // Reject overlong forms (E0 80..9F) and surrogates (ED A0..BF).
    if ((b0 == 0xE0 && p[1] < 0xA0) || (b0 == 0xED && p[1] > 0x9F)) return bad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3,
            true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    // Reject overlong forms (F0 80..8F) and values past U+10FFFF (F4 90..).
    if ((b0 == 0xF0 && p[1] < 0x90) || (b0 == 0xF4 && p[1] > 0x8F)) return bad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4, true};
  }
  return bad;
}

void appendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      appendRune(out, kReplacementChar);
    }
    i += d.size;
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeRune(s, i).size;
  }
  return count;
}

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether `s` ends in a complete, valid character. Looks back at most four
// bytes for the start of the last character and decodes forward from there;
// the last character is valid only when that decode ends exactly at the end.
bool endsInValidRune(std::string_view s) {
  if (s.empty()) return false;
  if (static_cast<unsigned char>(s.back()) < 0x80) return true;
  const size_t end = s.size();
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && isContinuation(s[start])) --start;
  DecodedRune r = decodeRune(s, start);
  return r.valid && start + r.size == end;
}

}  // namespace

std::string_view truncateRunes(std::string_view text, int64_t max_bytes) {
  if (max_bytes <= 0) return {};
  if (text.size() <= static_cast<uint64_t>(max_bytes)) return text;
  // Stepping back from the limit needs no decoding of what comes before it,
  // so on valid text the cost does not grow with the length of the text.
  // First over the continuation bytes of a character cut in two, then over
  // whatever trailing bytes still do not form a character: whatever is put
  // after the cut (a marker, the next piece) cannot fuse with a broken tail.
  auto cut = static_cast<size_t>(max_bytes);
  while (cut > 0 && isContinuation(text[cut])) --cut;
  while (cut > 0 && !endsInValidRune(text.substr(0, cut))) --cut;
  return text.substr(0, cut);
}

std::string_view firstRunes(std::string_view s, size_t n) {
  size_t end = 0;
  for (size_t i = 0; i < n && end < s.size(); ++i) end += decodeRune(s, end).size;
  return s.substr(0, end);
}

}  // namespace zelko
