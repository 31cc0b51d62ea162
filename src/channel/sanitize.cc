#include "channel/sanitize.h"

#include "base/utf8.h"

namespace zelko::channel {

bool isControlOrOverride(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

std::string sanitizeDetail(std::string_view detail) {
  constexpr size_t kMaxBytes = 1500;
  std::string out;
  out.reserve(detail.size());
  for (size_t i = 0; i < detail.size();) {
    DecodedRune r = decodeRune(detail, i);
    if (r.rune == '\n' || r.rune == '\t') {
      out.push_back(' ');
    } else if (!r.valid) {
      appendRune(out, kReplacementChar);
    } else if (!isControlOrOverride(r.rune)) {
      out.append(detail.substr(i, r.size));
    }
    i += r.size;
  }
  if (out.size() <= kMaxBytes) return out;
  out.resize(truncateRunes(out, kMaxBytes).size());
  out += " [\u2026truncated]";
  return out;
}

}  // namespace zelko::channel
