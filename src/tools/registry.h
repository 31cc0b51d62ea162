#pragma once

// The kernel's only door to the model's tools. It offers four definitions
// (exec, read_file, write_file, remember), repairs the model's spelling of a
// call, checks the arguments and runs the tool. Every outcome, an unknown tool
// or a bad argument included, is a ToolResult: running a tool never fails the
// turn.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "config/config.h"
#include "memory/store.h"
#include "policy/approver.h"
#include "policy/policy_engine.h"
#include "provider/message.h"
#include "tools/confinement.h"
#include "tools/tool_result.h"
#include "tools/workspace.h"

namespace zelko::tools {

// Immutable after New; RunWith may be called from several sessions at once
// (the memory store and the approvers guard themselves).
class Registry {
 public:
  // Built once by kernel assembly, after the workspace directory exists. The
  // engine and the store must outlive the registry. The workspace
  // root is agent_cfg.WorkspaceDir made absolute (left as configured if that
  // fails) with its symbolic links resolved (the absolute form if that fails,
  // e.g. because it does not exist). Never fails.
  //
  // Every exec command is kept out of `protected_paths` (those the engine
  // protects: config::protectedPaths) by the kernel (see confinement.h),
  // unless ZELKO_EXEC_CONFINEMENT is "off" or the kernel offers no way to;
  // confinement() tells which, for the caller to report. A value of that
  // variable it does not understand is logged here.
  static std::unique_ptr<Registry> New(const policy::Engine& engine, memory::Store& store,
                                       config::AgentConfig agent_cfg,
                                       std::vector<std::string> protected_paths,
                                       Workspace::Opener opener = Workspace::Opener::kOpenat2);

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The four tool definitions in the order exec, read_file, write_file,
  // remember; a fresh list on every call.
  std::vector<provider::ToolDef> Defs() const;

  // Runs one tool call as the model sent it. `input` is the call's arguments
  // (an object; absent, or anything but an object, counts as empty).
  // `approver` is asked when a command needs the operator's consent (null: no
  // approval channel, and such a command is refused). `memory_namespace` is where
  // remember writes. When the name or an argument was repaired, the result's
  // meta also holds "shim": "normalized" and "shim_from": the name as sent.
  ToolResult RunWith(const Context& ctx, std::string_view name, const std::optional<Json>& input,
                     policy::Approver* approver, std::string_view memory_namespace) const;

  const std::string& workspaceRoot() const { return ws_.root(); }
  const config::AgentConfig& agentConfig() const { return agent_cfg_; }
  const Confinement& confinement() const { return *confinement_; }

 private:
  Registry(const policy::Engine& engine, memory::Store& store, config::AgentConfig agent_cfg,
           std::string ws, Workspace::Opener opener,
           std::unique_ptr<const Confinement> confinement);

  ToolResult dispatch(const Context& ctx, std::string_view name, const Json& input,
                      policy::Approver* approver, std::string_view memory_namespace) const;

  const config::AgentConfig agent_cfg_;  // kept whole; only WorkspaceDir is read here
  const policy::Engine& pol_;
  memory::Store& mem_;
  const Workspace ws_;
  const std::unique_ptr<const Confinement> confinement_;  // never null
};

// The value of `key` in `input` when it is a string (possibly empty). Fails
// with "missing required argument \"KEY\"" when the key is absent or null, and
// with "argument \"KEY\" must be a string, got TYPE" otherwise, TYPE being
// "number", "bool", "array" or "object".
Result<std::string> strArg(const Json& input, std::string_view key);

// The result for a bad argument: "invalid arguments: ERROR", an error, with
// the decision "rejected_bad_arguments" and no reason.
ToolResult argErr(const Error& err);

}  // namespace zelko::tools
