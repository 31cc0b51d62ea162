#pragma once

// Display forms of text that came from the model, for the operator's eyes:
// what the operator approves must look like what will run, and nothing the
// model writes may rewrite the operator's screen.

#include <string>
#include <string_view>

namespace zelko::channel {

// The display form of an approval's detail: line feeds and tabs become
// spaces, the characters of isControlOrOverride (base/text.h) are removed, invalid UTF-8 bytes become
// U+FFFD; a result over 1,500 bytes is cut at a character boundary and ends in
// " […truncated]".
std::string sanitizeDetail(std::string_view detail);

}  // namespace zelko::channel
