// The file tools are thin: every guarantee about where a path may lead lives
// in Workspace; here are the limits, the texts and the reading and writing.

#include "tools/file_tools.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/unicode.h"
#include "tools/truncate_utf8.h"

namespace zelko::tools {
namespace {

ToolResult failure(std::string_view tool, const Error& err) {
  return ToolResult{fmt::format("{}: {}", tool, err.message()), true, std::nullopt};
}

// Reads until `max` bytes are held or the file ends.
Result<std::string> readUpTo(int fd, size_t max, const std::string& path) {
  std::string data(max, '\0');
  size_t held = 0;
  while (held < max) {
    ssize_t n = ::read(fd, data.data() + held, max - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read", path));
    }
    if (n == 0) break;
    held += static_cast<size_t>(n);
  }
  data.resize(held);
  return data;
}

}  // namespace

ToolResult readFile(const Workspace& ws, std::string_view path) {
  constexpr std::string_view kTool = "read_file";
  auto resolved = ws.resolveWorkspacePath(path);
  if (!resolved) return failure(kTool, resolved.error());
  auto fd = ws.openForRead(*resolved);
  if (!fd) return failure(kTool, fd.error());
  auto data = readUpTo(fd->get(), kReadLimit + 1, resolved->abs);
  if (!data) return failure(kTool, data.error());
  return ToolResult{cutForModel(*data, kReadLimit, kReadTruncatedMarker), false, std::nullopt};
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
