// Lower-casing and white space over the whole of Unicode, so that rules
// written in lower-case ASCII still match text in other scripts' case forms
// and commands split on exotic spaces.

#include "base/unicode.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace zelko {

// ASCII letters move by 32 ('A' 0x41 to 'a' 0x61) without a table lookup; every other code point
// goes through utf8proc's simple lower-case mapping.
char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= U'A' && r <= U'Z') ? r + 32 : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Pure ASCII is lowered byte by byte without decoding. Otherwise each decoded step writes one
  // character, so each invalid step becomes one U+FFFD and the truncated "\xe2\x82" gives two.
  if (isAscii(s)) {
    for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    appendRune(out, d.valid ? toLowerRune(d.rune) : kReplacementChar);
    i += d.size;
  }
  return out;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000..U+200A are the typographic spaces; U+200B, the zero-width space, lies just outside
      // and is not white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  // npos means no field has started. Invalid bytes count as non-space, so they stay inside fields
  // as they are.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    bool space = d.valid && isSpaceRune(d.rune);
    if (space && start != std::string_view::npos) {
      fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    DecodedRune d = decodeRune(s, begin);
    if (!d.valid || !isSpaceRune(d.rune)) break;
    begin += d.size;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    // Walks back over at most three continuation bytes, the tail of a four-byte sequence, and
    // never before `begin`. For "x\xe3\x80\x80" it stops at index 1, where U+3000 starts.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    DecodedRune d = decodeRune(s, start);
    // When the decoded character does not end exactly at `end`, for stray continuation bytes, only
    // the last byte is decoded; an invalid byte ends the trimming.
    if (start + d.size != end) {
      start = end - 1;
      d = decodeRune(s, start);
    }
    if (!d.valid || !isSpaceRune(d.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string foldKey(std::string_view key) {
  const std::string lower = toLowerUnicode(key);
  std::string out;
  out.reserve(lower.size());
  // Lowering comes first, so the Kelvin sign has already become 'k'. Every byte of a non-ASCII
  // character, U+FFFD included, is at least 0x80 and so falls outside a-z and is dropped.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

}  // namespace zelko
