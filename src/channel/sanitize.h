#pragma once

// The display form of an approval's detail. The detail is text the model wrote
// (a shell command, say) and is shown to the operator on a terminal or in a
// chat; it must not be able to change how the question looks there.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelko::channel {

// The longest display form before the truncation marker, in bytes.
inline constexpr size_t kMaxDetailBytes = 1500;

// Line feeds and tabs become one space each. Removed: every other character
// below U+0020, U+007F, the C1 controls U+0080..U+009F, the bidirectional
// overrides and isolates (U+202A..U+202E, U+2066..U+2069) and the line and
// paragraph separators U+2028 and U+2029. Each byte that is not valid UTF-8
// becomes U+FFFD. A result longer than 1,500 bytes is cut at the last
// character boundary at or before byte 1,500 and " […truncated]" is appended.
std::string sanitizeDetail(std::string_view detail);

}  // namespace zelko::channel
