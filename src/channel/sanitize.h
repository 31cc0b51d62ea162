#pragma once

// Display forms of text that came from the model, for the operator's eyes:
// what the operator approves must look like what will run, and nothing the
// model writes may rewrite the operator's screen.

#include <string>
#include <string_view>

namespace zelko::channel {

// Characters that change how the surrounding text is shown rather than being
// shown: C0 controls and DEL, C1 controls (U+0080..U+009F), the bidirectional
// embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069) and the
// line and paragraph separators (U+2028, U+2029).
bool isControlOrOverride(char32_t c);

// The display form of an approval's detail: line feeds and tabs become
// spaces, the characters above are removed, invalid UTF-8 bytes become
// U+FFFD; a result over 1,500 bytes is cut at a character boundary and ends in
// " […truncated]".
std::string sanitizeDetail(std::string_view detail);

}  // namespace zelko::channel
