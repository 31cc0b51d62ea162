// The file tools are thin: every guarantee about where a path may lead lives
// in Workspace; here are the limits, the texts and the reading and writing.

#include "tools/file_tools.h"

#include <string>

#include <fmt/format.h>

#include "base/unicode.h"
#include "tools/truncate_utf8.h"

namespace zelko::tools {
namespace {

ToolResult failure(std::string_view tool, const Error& err) {
  return ToolResult{fmt::format("{}: {}", tool, err.message()), true, std::nullopt};
}

}  // namespace

ToolResult readFile(const Workspace& ws, std::string_view path) {
  constexpr std::string_view kTool = "read_file";
  auto resolved = ws.resolveWorkspacePath(path);
  if (!resolved) return failure(kTool, resolved.error());
  auto fd = ws.openForRead(*resolved);
  if (!fd) return failure(kTool, fd.error());
  // One byte past the limit tells a file that fills it from one that goes on.
  std::string data;
  if (auto r = readUpTo(fd->get(), kReadLimit + 1, data, resolved->abs); !r) {
    return failure(kTool, r.error());
  }
  return ToolResult{cutForModel(data, kReadLimit, kReadTruncatedMarker), false, std::nullopt};
}

ToolResult writeFile(const Workspace& ws, std::string_view path, std::string_view content) {
  constexpr std::string_view kTool = "write_file";
  auto resolved = ws.resolveWorkspacePath(path);
  if (!resolved) return failure(kTool, resolved.error());
  auto fd = ws.openForWrite(*resolved);
  if (!fd) return failure(kTool, fd.error());
  if (auto w = writeAll(fd->get(), content); !w) {
    return failure(kTool, Error::fromErrno(w.error().errnum(), "write", resolved->abs));
  }
  // Closing is left to the descriptor; an error there would not change what
  // the model should hear.
  return ToolResult{fmt::format("wrote {} bytes to {}", content.size(), path), false, std::nullopt};
}

ToolResult remember(memory::Store& store, std::string_view ns, std::string_view note) {
  if (trimSpace(note).empty()) return ToolResult{"remember: empty note", true, std::nullopt};
  if (auto s = store.Append(ns, note); !s) return failure("remember", s.error());
  return ToolResult{"noted.", false, std::nullopt};
}

}  // namespace zelko::tools
