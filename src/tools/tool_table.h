#pragma once

// The model's tools, one record each: what the model is told about the tool,
// which argument the log's "tool_call" record shows, the spellings the call
// repair maps onto it, and the function that runs it. Definitions, dispatch,
// the call summary and the repair all read this one table, so a tool is added
// or changed in one place.

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "memory/store.h"
#include "policy/approver.h"
#include "policy/policy_engine.h"
#include "tools/confinement.h"
#include "tools/tool_result.h"
#include "tools/workspace.h"

namespace zelko::tools {

// What a tool may use while it runs: the call's context, approver (may be
// null: no approval channel) and memory namespace, and the registry's parts.
// Everything is borrowed for the length of the call.
struct ToolEnv {
  const Context& ctx;
  policy::Approver* approver;
  std::string_view memory_namespace;
  const policy::Engine& engine;
  const Workspace& ws;
  memory::Store& memory;
  const Confinement* confinement;  // null: commands are not confined
};

// One argument of a tool; every argument is a required string.
struct ToolArg {
  std::string_view name;
  std::string_view description;
};

// A spelling of an argument that models use, normalised (see foldKey),
// and the argument it stands for.
struct Alias {
  std::string_view from;
  std::string_view to;
};

struct Tool {
  std::string_view name;
  std::string_view description;
  // Checked in this order before the tool runs; `run` receives their values
  // in the same order.
  std::span<const ToolArg> args;
  // The argument the "tool_call" record shows, and the one whose size in
  // bytes it adds (empty: none).
  std::string_view summary_arg;
  std::string_view summary_size_arg;
  // The argument a lone string, number or boolean of a call becomes when the
  // call lacks it; empty for a tool that takes more than one.
  std::string_view sole_arg;
  // Normalised spellings of the tool's name other than the name itself, and
  // of its arguments.
  std::span<const std::string_view> aliases;
  std::span<const Alias> arg_aliases;
  ToolResult (*run)(const ToolEnv& env, std::span<const std::string> args);
};

// Every tool, in the order the model is told about them: exec, read_file,
// write_file, remember.
std::span<const Tool> toolTable();

// The tool named exactly `name`; null when there is none.
const Tool* findTool(std::string_view name);

}  // namespace zelko::tools
