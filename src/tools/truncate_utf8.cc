// The cut steps back over continuation bytes first, then over whatever
// trailing bytes still do not form a character, so a cut never leaves half a
// character (or a stray lead byte) in front of the marker.

#include "tools/truncate_utf8.h"

#include "base/utf8.h"

namespace zelko::tools {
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

std::string truncateUTF8(std::string_view text, size_t limit, std::string_view marker) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && isContinuation(text[cut])) --cut;
  while (cut > 0 && !endsInValidRune(text.substr(0, cut))) --cut;
  std::string out;
  out.reserve(cut + marker.size());
  out.append(text.substr(0, cut)).append(marker);
  return out;
}

std::string cutForModel(std::string_view text, size_t limit, std::string_view marker) {
  return toValidUtf8(truncateUTF8(text, limit, marker));
}

}  // namespace zelko::tools
