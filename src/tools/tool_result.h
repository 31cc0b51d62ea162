#pragma once

// What every tool call comes back as. A tool never fails the turn: refusals,
// bad arguments and failures of the tool itself are results marked IsError,
// and the model reads Content either way.

#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace zelko::tools {

// Machine-readable facts about a call ("timed_out", "cancelled", "shim",
// "shim_from"); the kernel copies every entry into the "tool_result" event.
using MetaMap = std::map<std::string, Json>;

// What was decided about a call before it could run: the policy's decision
// on a command, the operator's answer, or the refusal of its arguments. The
// kernel records it as a "policy_decision" event and in the "tool_result"
// event's "decision" and "reason".
struct CallDecision {
  // "allow", "deny", "approved_by_operator", "denied_by_operator",
  // "denied_no_approver" or "rejected_bad_arguments".
  std::string code;
  // Absent for rejected arguments, which no rule decided.
  std::optional<std::string> reason;
  bool operator==(const CallDecision&) const = default;
};

struct ToolResult {
  std::string Content;          // what the model reads; also the event's text
  bool IsError = false;         // the call failed or was refused
  std::optional<MetaMap> Meta;  // absent when the tool has nothing to add
  std::optional<CallDecision> decision = std::nullopt;  // absent when nothing had to decide
  bool operator==(const ToolResult&) const = default;
};

// The facts the "tool_result" event carries for `r`: its Meta entries, and
// "decision" and "reason" (when there is one) from its decision. Empty when
// the result has neither.
inline MetaMap loggedMeta(const ToolResult& r) {
  MetaMap meta = r.Meta.value_or(MetaMap());
  if (r.decision) {
    meta["decision"] = r.decision->code;
    if (r.decision->reason) meta["reason"] = *r.decision->reason;
  }
  return meta;
}

// True when the result says the call was refused before anything ran: a
// policy or operator refusal of a command, or arguments that were rejected.
// Other results, failures included, may have had effects.
inline bool refusedBeforeRunning(const ToolResult& r) {
  if (!r.decision) return false;
  const std::string& d = r.decision->code;
  return d == "deny" || d == "denied_by_operator" || d == "denied_no_approver" ||
         d == "rejected_bad_arguments";
}

}  // namespace zelko::tools
