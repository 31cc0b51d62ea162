// The spellings come from the tool table; the repair only decides which
// entries move, so a correctly spelt call always passes through unchanged.

#include "tools/call_repair.h"

#include <span>
#include <utility>

#include "base/unicode.h"
#include "tools/tool_table.h"

namespace zelko::tools {
namespace {

std::string_view lookup(std::span<const Alias> table, std::string_view key) {
  for (const Alias& a : table) {
    if (a.from == key) return a.to;
  }
  return {};
}

// The tool a normalised name stands for: its own name normalised, or one of
// its aliases; null when none.
const Tool* canonicalTool(std::string_view normalised) {
  for (const Tool& tool : toolTable()) {
    if (foldKey(tool.name) == normalised) return &tool;
    for (std::string_view alias : tool.aliases) {
      if (alias == normalised) return &tool;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<SoleScalar> soleScalar(const Json& input) {
  std::optional<SoleScalar> found;
  for (const auto& [key, value] : input.items()) {
    if (!value.is_string() && !value.is_number() && !value.is_boolean()) continue;
    if (found) return std::nullopt;
    found = SoleScalar{key, value};
  }
  return found;
}

NormalizedCall normalizeCall(std::string_view name, const std::optional<Json>& input) {
  NormalizedCall call;
  const Tool* tool = canonicalTool(foldKey(name));
  if (tool != nullptr) {
    call.name = tool->name;
    call.changed = tool->name != name;
  } else {
    call.name = name;
  }
  const bool is_object = input && input->is_object();
  call.input = is_object ? *input : Json::object();
  if (tool == nullptr) return call;

  if (is_object) {
    // Walk the model's map (ascending key order) while moving entries in the
    // copy, so an alias moved earlier is seen by the "already present" check.
    for (const auto& [key, value] : input->items()) {
      std::string_view canonical = lookup(tool->arg_aliases, foldKey(key));
      if (canonical.empty() || key == canonical || call.input.contains(canonical)) continue;
      call.input[std::string(canonical)] = value;
      call.input.erase(key);
      call.changed = true;
    }
  }

  if (std::string_view sole_arg = tool->sole_arg;
      !sole_arg.empty() && !call.input.contains(sole_arg)) {
    if (auto sole = soleScalar(call.input)) {
      call.input.erase(sole->key);
      call.input[std::string(sole_arg)] = std::move(sole->value);
      call.changed = true;
    }
  }
  return call;
}

}  // namespace zelko::tools
