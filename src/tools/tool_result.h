#pragma once

// What every tool call comes back as. A tool never fails the turn: refusals,
// bad arguments and failures of the tool itself are results marked IsError,
// and the model reads Content either way.

#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace zelko::tools {

// Machine-readable facts about a call ("decision", "reason", "timed_out",
// "shim", "shim_from"); the kernel copies every entry into the "tool_result"
// event and logs a "policy_decision" event when "decision" is present.
using MetaMap = std::map<std::string, Json>;

struct ToolResult {
  std::string Content;          // what the model reads; also the event's text
  bool IsError = false;         // the call failed or was refused
  std::optional<MetaMap> Meta;  // absent when the tool has nothing to add
  bool operator==(const ToolResult&) const = default;
};

// True when the result says the call was refused before anything ran: a
// policy or operator refusal of a command, or arguments that were rejected.
// Other results, failures included, may have had effects.
inline bool refusedBeforeRunning(const ToolResult& r) {
  if (!r.Meta) return false;
  auto it = r.Meta->find("decision");
  if (it == r.Meta->end() || !it->second.is_string()) return false;
  const std::string& d = it->second.get_ref<const std::string&>();
  return d == "deny" || d == "denied_by_operator" || d == "denied_no_approver" ||
         d == "rejected_bad_arguments";
}

}  // namespace zelko::tools
