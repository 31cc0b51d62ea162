// Control characters could move the cursor, recolour or clear a terminal, and
// bidirectional overrides can make a command read differently from what runs
// ("rm -rf ~" shown as something harmless), so they are dropped rather than
// escaped: the operator sees the printable text and nothing that steers it.

#include "channel/sanitize.h"

#include <algorithm>

#include "base/utf8.h"

namespace zelko::channel {
namespace {

enum class Fate { kKeep, kSpace, kDrop };

Fate fateOf(char32_t r) {
  if (r == '\n' || r == '\t') return Fate::kSpace;
  if (r < 0x20 || r == 0x7F) return Fate::kDrop;
  if (r >= 0x80 && r <= 0x9F) return Fate::kDrop;      // C1 controls (CSI among them)
  if (r >= 0x202A && r <= 0x202E) return Fate::kDrop;  // embeddings and overrides
  if (r >= 0x2066 && r <= 0x2069) return Fate::kDrop;  // isolates
  if (r == 0x2028 || r == 0x2029) return Fate::kDrop;  // line and paragraph separators
  return Fate::kKeep;
}

}  // namespace

std::string sanitizeDetail(std::string_view detail) {
  std::string out;
  out.reserve(std::min(detail.size(), kMaxDetailBytes + 16));
  for (size_t pos = 0; pos < detail.size();) {
    DecodedRune d = decodeRune(detail, pos);
    pos += d.size;
    if (!d.valid) {
      appendRune(out, kReplacementChar);
      continue;
    }
    switch (fateOf(d.rune)) {
      case Fate::kKeep:
        out.append(detail.substr(pos - d.size, d.size));
        break;
      case Fate::kSpace:
        out.push_back(' ');
        break;
      case Fate::kDrop:
        break;
    }
  }
  if (out.size() <= kMaxDetailBytes) return out;
  std::string cut(cutAtCharBoundary(out, kMaxDetailBytes));
  cut.append(" […truncated]");
  return cut;
}

}  // namespace zelko::channel
