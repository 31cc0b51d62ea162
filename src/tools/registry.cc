// Definitions, dispatch and argument checks, all read from the tool table;
// the repair of misspelt calls lives in call_repair.

#include "tools/registry.h"

#include <stdlib.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "tools/call_repair.h"
#include "tools/tool_table.h"

namespace zelko::tools {
namespace {

// The absolute, link-free form of the configured workspace, as far as it can
// be had.
std::string workspaceRootOf(const std::string& configured) {
  // absolutePath can fail; the configured text is then kept as it stands, so a relative directory
  // stays relative if realpath also fails below.
  auto abs = absolutePath(configured);
  std::string root = abs ? *abs : configured;
  // realpath resolves symbolic links and ".." but returns null when the path does not exist, which
  // leaves the absolute form in place. Its malloc'd buffer is copied into root and then freed.
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    root = real;
    ::free(real);
  }
  return root;
}

}  // namespace

Result<std::string> strArg(const Json& input, std::string_view key) {
  auto it = input.find(key);
  // An absent key and a JSON null give the same error, so {"command":null} reports a missing
  // argument, not a wrong type.
  if (it == input.end() || it->is_null()) {
    return failf("missing required argument {}", quote(key));
  }
  if (!it->is_string()) {
    return failf("argument {} must be a string, got {}", quote(key), jsonTypeName(*it));
  }
  return it->get<std::string>();
}

ToolResult argErr(const Error& err) {
  // No Meta and no reason: loggedMeta then yields only {"decision":"rejected_bad_arguments"},
  // which is what the test cases expect.
  return ToolResult{"invalid arguments: " + err.message(), true, std::nullopt,
                    CallDecision{"rejected_bad_arguments", std::nullopt}};
}

std::unique_ptr<Registry> Registry::New(const policy::Engine& engine, memory::Store& store,
                                        config::AgentConfig agent_cfg,
                                        std::vector<std::string> protected_paths,
                                        Workspace::Opener opener) {
  // The root is resolved once here and handed to the Workspace, so every later call sees the same
  // link-free path.
  std::string ws = workspaceRootOf(agent_cfg.WorkspaceDir);
  std::string env_warning;
  // env_warning is filled only when the variable has a value that is not understood, and it is
  // logged once, at construction.
  const bool wanted = Confinement::wantedByEnvironment(&env_warning);
  if (!env_warning.empty()) logLine(env_warning);
  auto confinement = Confinement::New(std::move(protected_paths), wanted);
  return std::unique_ptr<Registry>(new Registry(engine, store, std::move(agent_cfg), std::move(ws),
                                                opener, std::move(confinement)));
}

Registry::Registry(const policy::Engine& engine, memory::Store& store,
                   config::AgentConfig agent_cfg, std::string ws, Workspace::Opener opener,
                   std::unique_ptr<const Confinement> confinement)
    : agent_cfg_(std::move(agent_cfg)),
      pol_(engine),
      mem_(store),
      ws_(std::move(ws), opener),
      confinement_(std::move(confinement)) {}

std::vector<provider::ToolDef> Registry::Defs() const {
  std::vector<provider::ToolDef> defs;
  // One definition per table row, in table order, so table order is the order the model sees.
  defs.reserve(toolTable().size());
  for (const Tool& tool : toolTable()) {
    Json properties = Json::object();
    Json required = Json::array();
    // Every argument is typed "string" and listed as required, in its table order; write_file's
    // "required" is therefore ["path","content"].
    for (const ToolArg& arg : tool.args) {
      properties[std::string(arg.name)] =
          Json{{"type", "string"}, {"description", arg.description}};
      required.push_back(arg.name);
    }
    defs.push_back(provider::ToolDef{std::string(tool.name), std::string(tool.description),
                                     Json{{"type", "object"},
                                          {"properties", std::move(properties)},
                                          {"required", std::move(required)}}});
  }
  return defs;
}

ToolResult Registry::RunWith(const Context& ctx, std::string_view name,
                             const std::optional<Json>& input, policy::Approver* approver,
                             std::string_view memory_namespace) const {
  // Repair runs before the lookup, so dispatch and findTool only ever see the repaired name and
  // input.
  NormalizedCall call = normalizeCall(name, input);
  ToolResult result = dispatch(ctx, call.name, call.input, approver, memory_namespace);
  if (call.changed) {
    // Meta is created when the tool returned none, and keys the tool set are kept beside the shim
    // keys.
    if (!result.Meta) result.Meta.emplace();
    (*result.Meta)["shim"] = "normalized";
    (*result.Meta)["shim_from"] = std::string(name);
  }
  return result;
}

ToolResult Registry::dispatch(const Context& ctx, std::string_view name, const Json& input,
                              policy::Approver* approver, std::string_view memory_namespace) const {
  const Tool* tool = findTool(name);
  // An unknown tool has neither meta nor decision, so its logged meta is empty.
  if (tool == nullptr) return ToolResult{fmt::format("unknown tool: {}", name), true, std::nullopt};
  std::vector<std::string> args;
  args.reserve(tool->args.size());
  // Arguments are checked in table order and the first failure is returned, before the tool or the
  // policy is reached. For write_file with {"path":1,"content":2}, only "path" is reported.
  for (const ToolArg& arg : tool->args) {
    auto value = strArg(input, arg.name);
    if (!value) return argErr(value.error());
    args.push_back(std::move(*value));
  }
  // ToolEnv borrows from the registry and the caller; it lives only for this call.
  const ToolEnv env{ctx, approver, memory_namespace, pol_, ws_, mem_, confinement_.get()};
  return tool->run(env, args);
}

}  // namespace zelko::tools
