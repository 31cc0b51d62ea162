#pragma once

// read_file, write_file and remember: the three tools that do not run a
// command. None of them sets meta entries; every failure is a result whose
// text is the tool's name, ": " and the error.

#include <string_view>

#include "memory/store.h"
#include "tools/tool_result.h"
#include "tools/workspace.h"

namespace zelko::tools {

// read_file returns at most this many bytes of a file...
inline constexpr size_t kReadLimit = 8192;
// ...and appends this when the file is longer.
inline constexpr std::string_view kReadTruncatedMarker = "\n[...truncated at 8KB...]";

// Reads the first kReadLimit bytes of a regular file inside the workspace (one
// more is read to see whether there is more). The content is cut at a
// character boundary and any invalid UTF-8 left in it becomes U+FFFD. Links,
// directories, FIFOs, sockets and devices are refused (see Workspace).
ToolResult readFile(const Workspace& ws, std::string_view path);

// Writes `content` to a file inside the workspace, creating missing
// directories (0700) and the file (0600), truncating an existing file in place
// (not an atomic replacement). Success reads "wrote N bytes to PATH" with PATH
// exactly as the model gave it.
ToolResult writeFile(const Workspace& ws, std::string_view path, std::string_view content);

// Appends `note` (as received, untrimmed) to the memory of `ns`. A note of
// only white space is refused with "remember: empty note" without touching the
// store; success reads "noted.".
ToolResult remember(memory::Store& store, std::string_view ns, std::string_view note);

}  // namespace zelko::tools
