#include "channel/sanitize.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"

namespace zelko::channel {

std::string sanitizeDetail(std::string_view detail) {
  constexpr size_t kMaxBytes = 1500;
  // Line feeds and tabs are never part of a multi-byte character, so they
  // can be turned into spaces byte by byte before the shared display form
  // drops the remaining controls.
  std::string spaced(detail);
  std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  std::string out = dropControls(spaced, false);
  if (out.size() <= kMaxBytes) return out;
  out.resize(truncateRunes(out, kMaxBytes).size());
  out += " [\u2026truncated]";
  return out;
}

}  // namespace zelko::channel
