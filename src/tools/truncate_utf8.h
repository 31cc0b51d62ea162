#pragma once

// The output cap shared by the exec tool and read_file: a byte limit applied
// at a character boundary, with a marker saying that something was cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelko::tools {

// `text` unchanged (without the marker) when it has at most `limit` bytes.
// Otherwise the longest prefix of at most `limit` bytes that neither splits a
// character nor ends in an invalid or incomplete sequence, followed by
// `marker`. Invalid bytes earlier in the prefix are kept as they are.
std::string truncateUTF8(std::string_view text, size_t limit, std::string_view marker);

// The cut output as the model and the event log both see it: truncateUTF8,
// then every invalid sequence replaced by U+FFFD, so that the JSON encoders of
// the provider request and of the log cannot disagree about the bytes.
std::string cutForModel(std::string_view text, size_t limit, std::string_view marker);

}  // namespace zelko::tools
