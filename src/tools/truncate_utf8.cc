// The cut itself is the one of base/utf8.h; this adds the marker that says
// something was cut, and the repair of what stays invalid for the model.

#include "tools/truncate_utf8.h"

#include "base/utf8.h"

namespace zelko::tools {

std::string truncateUTF8(std::string_view text, size_t limit, std::string_view marker) {
  if (text.size() <= limit) return std::string(text);
  const std::string_view kept = truncateRunes(text, static_cast<int64_t>(limit));
  std::string out;
  out.reserve(kept.size() + marker.size());
  out.append(kept).append(marker);
  return out;
}

std::string cutForModel(std::string_view text, size_t limit, std::string_view marker) {
  return toValidUtf8(truncateUTF8(text, limit, marker));
}

}  // namespace zelko::tools
