#pragma once

// The provider-neutral conversation: what the kernel, the context budget and
// both provider clients speak. Plain values; whoever wants to change a message
// list makes its own copy first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zelko::provider {

// One tool call requested by the model.
struct ToolUse {
  std::string ID;
  std::string Name;
  // The call's arguments: a JSON object, or nullopt when the model sent none or
  // sent arguments that do not parse. An empty object is not the same as absent.
  std::optional<Json> Input;
  bool operator==(const ToolUse&) const = default;
};

// The result of one tool call.
struct ToolOutcome {
  std::string ID;
  std::string Content;
  bool IsError = false;
  bool operator==(const ToolOutcome&) const = default;
};

// One entry of the conversation sent to the model.
struct Message {
  std::string Role;  // "user" or "assistant"
  std::string Text;
  std::vector<ToolUse> ToolUses;          // assistant messages only
  std::vector<ToolOutcome> ToolOutcomes;  // user messages only
  bool operator==(const Message&) const = default;
};

// A tool offered to the model.
struct ToolDef {
  std::string Name;
  std::string Description;
  Json InputSchema;  // a JSON Schema object
  bool operator==(const ToolDef&) const = default;
};

// The model's answer to one Chat call.
struct Response {
  std::string Text;
  std::vector<ToolUse> ToolUses;
  std::string StopReason;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  bool operator==(const Response&) const = default;
};

}  // namespace zelko::provider
