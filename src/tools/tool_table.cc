// The texts of the definitions are the model's whole view of the tools, so
// they never change between calls. The alias lists are fixed: the model is
// told only the canonical names, so an alias never changes what a correctly
// spelt call does.

#include "tools/tool_table.h"

#include <array>

#include "tools/exec_tool.h"
#include "tools/file_tools.h"

namespace zelko::tools {
namespace {

// Shared by both file tools so their "path" descriptions are identical, as the definitions test
// expects.
constexpr std::string_view kPathDescription = "Relative path within the workspace";

constexpr ToolArg kExecArgs[] = {{"command", "The shell command to run"}};
// Entries are lowercase with no separators; the test still sends "run_shell" to exec, although
// only "runshell" appears here.
constexpr std::string_view kExecAliases[] = {
    "shell",          "bash",     "sh",      "run",          "runcommand", "execute",
    "executecommand", "terminal", "command", "shellcommand", "runshell"};
// Each pair maps a spelling to this tool's canonical argument. "input" appears for several tools
// and maps to a different argument in each.
constexpr Alias kExecArgAliases[] = {
    {"cmd", "command"},     {"shell", "command"},       {"bash", "command"},  {"script", "command"},
    {"cmdline", "command"}, {"commandline", "command"}, {"input", "command"}, {"code", "command"},
};

constexpr ToolArg kReadFileArgs[] = {{"path", kPathDescription}};
constexpr std::string_view kReadFileAliases[] = {"read", "cat",     "open",    "openfile",
                                                 "view", "getfile", "showfile"};
constexpr Alias kReadFileArgAliases[] = {
    {"file", "path"}, {"filename", "path"}, {"filepath", "path"},
    {"name", "path"}, {"input", "path"},
};

constexpr ToolArg kWriteFileArgs[] = {{"path", kPathDescription}, {"content", "File content"}};
constexpr std::string_view kWriteFileAliases[] = {"write",      "save",    "savefile",
                                                  "createfile", "putfile", "writetofile"};
// "content" is canonical here but an alias of "note" for remember, so each alias list applies only
// to its own tool.
constexpr Alias kWriteFileArgAliases[] = {
    {"file", "path"},    {"filename", "path"},    {"filepath", "path"},
    {"name", "path"},    {"text", "content"},     {"data", "content"},
    {"body", "content"}, {"contents", "content"}, {"filecontent", "content"},
};

constexpr ToolArg kRememberArgs[] = {{"note", "The note to remember (one or two sentences)"}};
constexpr std::string_view kRememberAliases[] = {"memory",     "note",         "memorize",
                                                 "savememory", "rememberthis", "takenote"};
constexpr Alias kRememberArgAliases[] = {
    {"text", "note"},    {"memo", "note"},  {"content", "note"}, {"fact", "note"},
    {"message", "note"}, {"value", "note"}, {"input", "note"},
};

// dispatch passes exactly one string per ToolArg, in table order, so args[0] is the command and
// the indexes are always in range.
ToolResult runExecTool(const ToolEnv& env, std::span<const std::string> args) {
  return runExec(env.ctx, args[0], env.approver, env.engine, env.ws.root(), env.confinement);
}

ToolResult runReadFile(const ToolEnv& env, std::span<const std::string> args) {
  return readFile(env.ws, args[0]);
}

ToolResult runWriteFile(const ToolEnv& env, std::span<const std::string> args) {
  // args[0] is the path and args[1] the content, matching the order of kWriteFileArgs.
  return writeFile(env.ws, args[0], args[1]);
}

ToolResult runRemember(const ToolEnv& env, std::span<const std::string> args) {
  return remember(env.memory, env.memory_namespace, args[0]);
}

// This order is the order of Defs and of the search in findTool. Each row pairs a tool's
// description, arguments and alias lists with the runner that receives its checked arguments.
constexpr std::array<Tool, 4> kTools = {{
    {"exec",
     "Run a shell command on the host. Output is truncated to 8KB. Subject to operator policy; "
     "may require approval.",
     kExecArgs, "command", "", "command", kExecAliases, kExecArgAliases, runExecTool},
    {"read_file",
     "Read a text file from the agent workspace. Path is relative to the workspace root.",
     kReadFileArgs, "path", "", "path", kReadFileAliases, kReadFileArgAliases, runReadFile},
    // A write's record says how much it wrote but never what: the content is
    // the model's data, not a description of the call.
    {"write_file",
     "Write a text file in the agent workspace. Path is relative to the workspace root.",
     kWriteFileArgs, "path", "content", "", kWriteFileAliases, kWriteFileArgAliases, runWriteFile},
    {"remember",
     "Append a short durable note to persistent memory (plaintext MEMORY.md, bounded size). Use "
     "sparingly for facts worth keeping across sessions.",
     kRememberArgs, "note", "", "note", kRememberAliases, kRememberArgAliases, runRemember},
}};

}  // namespace

// A view of the static array, valid for the life of the program.
std::span<const Tool> toolTable() { return kTools; }

// An exact, case-sensitive match over the four rows; any spelling repair has to happen before
// this. Null on a miss becomes "unknown tool" in dispatch.
const Tool* findTool(std::string_view name) {
  for (const Tool& tool : kTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

}  // namespace zelko::tools
