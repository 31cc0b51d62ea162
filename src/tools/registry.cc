// Definitions, dispatch and argument checks. The definitions are the model's
// whole view of the tools, so their texts never change between calls; the
// repair of misspelt calls lives in call_repair.

#include "tools/registry.h"

#include <stdlib.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "tools/call_repair.h"
#include "tools/exec_tool.h"
#include "tools/file_tools.h"

namespace zelko::tools {
namespace {

Json stringProperty(std::string_view description) {
  return Json{{"type", "string"}, {"description", description}};
}

provider::ToolDef toolDef(std::string_view name, std::string_view description, Json properties,
                          Json required) {
  return provider::ToolDef{std::string(name), std::string(description),
                           Json{{"type", "object"},
                                {"properties", std::move(properties)},
                                {"required", std::move(required)}}};
}

// The absolute, link-free form of the configured workspace, as far as it can
// be had.
std::string workspaceRootOf(const std::string& configured) {
  auto abs = absolutePath(configured);
  std::string root = abs ? *abs : configured;
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    root = real;
    ::free(real);
  }
  return root;
}

}  // namespace

Result<std::string> strArg(const Json& input, std::string_view key) {
  auto it = input.find(key);
  if (it == input.end() || it->is_null()) {
    return failf("missing required argument {}", quote(key));
  }
  if (!it->is_string()) {
    return failf("argument {} must be a string, got {}", quote(key), jsonTypeName(*it));
  }
  return it->get<std::string>();
}

ToolResult argErr(const Error& err) {
  return ToolResult{"invalid arguments: " + err.message(), true,
                    MetaMap{{"decision", "rejected_bad_arguments"}}};
}

std::unique_ptr<Registry> Registry::New(const policy::Engine& engine, policy::Approver* approver,
                                        memory::Store& store, config::AgentConfig agent_cfg,
                                        std::vector<std::string> protected_paths,
                                        Workspace::Opener opener) {
  std::string ws = workspaceRootOf(agent_cfg.WorkspaceDir);
  std::string env_warning;
  const bool wanted = Confinement::wantedByEnvironment(&env_warning);
  if (!env_warning.empty()) logLine(env_warning);
  auto confinement = Confinement::New(std::move(protected_paths), wanted);
  return std::unique_ptr<Registry>(new Registry(engine, approver, store, std::move(agent_cfg),
                                                std::move(ws), opener, std::move(confinement)));
}

Registry::Registry(const policy::Engine& engine, policy::Approver* approver, memory::Store& store,
                   config::AgentConfig agent_cfg, std::string ws, Workspace::Opener opener,
                   std::unique_ptr<const Confinement> confinement)
    : agent_cfg_(std::move(agent_cfg)),
      pol_(engine),
      approver_(approver),
      mem_(store),
      ws_(std::move(ws), opener),
      confinement_(std::move(confinement)) {}

std::vector<provider::ToolDef> Registry::Defs() const {
  constexpr std::string_view kPathDescription = "Relative path within the workspace";
  std::vector<provider::ToolDef> defs;
  defs.reserve(4);
  defs.push_back(toolDef("exec",
                         "Run a shell command on the host. Output is truncated to 8KB. Subject to "
                         "operator policy; may require approval.",
                         Json{{"command", stringProperty("The shell command to run")}},
                         Json::array({"command"})));
  defs.push_back(
      toolDef("read_file",
              "Read a text file from the agent workspace. Path is relative to the workspace root.",
              Json{{"path", stringProperty(kPathDescription)}}, Json::array({"path"})));
  defs.push_back(toolDef(
      "write_file",
      "Write a text file in the agent workspace. Path is relative to the workspace root.",
      Json{{"path", stringProperty(kPathDescription)}, {"content", stringProperty("File content")}},
      Json::array({"path", "content"})));
  defs.push_back(
      toolDef("remember",
              "Append a short durable note to persistent memory (plaintext MEMORY.md, "
              "bounded size). Use sparingly for facts worth keeping across sessions.",
              Json{{"note", stringProperty("The note to remember (one or two sentences)")}},
              Json::array({"note"})));
  return defs;
}

ToolResult Registry::RunWith(const Context& ctx, std::string_view name,
                             const std::optional<Json>& input, policy::Approver* approver,
                             std::string_view memory_namespace) const {
  NormalizedCall call = normalizeCall(name, input);
  ToolResult result = dispatch(ctx, call.name, call.input, approverFor(approver), memory_namespace);
  if (call.changed) {
    if (!result.Meta) result.Meta.emplace();
    (*result.Meta)["shim"] = "normalized";
    (*result.Meta)["shim_from"] = std::string(name);
  }
  return result;
}

ToolResult Registry::dispatch(const Context& ctx, std::string_view name, const Json& input,
                              policy::Approver* approver, std::string_view memory_namespace) const {
  if (name == "exec") {
    auto command = strArg(input, "command");
    if (!command) return argErr(command.error());
    return runExec(ctx, *command, approver, pol_, ws_.root(), confinement_.get());
  }
  if (name == "remember") {
    auto note = strArg(input, "note");
    if (!note) return argErr(note.error());
    return remember(mem_, memory_namespace, *note);
  }
  if (name == "read_file") {
    auto path = strArg(input, "path");
    if (!path) return argErr(path.error());
    return readFile(ws_, *path);
  }
  if (name == "write_file") {
    auto path = strArg(input, "path");
    if (!path) return argErr(path.error());
    auto content = strArg(input, "content");
    if (!content) return argErr(content.error());
    return writeFile(ws_, *path, *content);
  }
  return ToolResult{fmt::format("unknown tool: {}", name), true, std::nullopt};
}

}  // namespace zelko::tools
