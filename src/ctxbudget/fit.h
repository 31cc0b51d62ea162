#pragma once

// Per-call fitting of the provider message list. Within one turn the list
// grows with every tool exchange; before each provider call, content that is
// over the budget is replaced by short stubs in a fixed order of sacrifice:
// tool results, then tool-call arguments, then texts, oldest messages first,
// and the newest message only when all older ones were not enough.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ctxbudget/compile.h"
#include "provider/message.h"

namespace zelko::ctxbudget {

// What replaces a dropped tool result or message text (31 bytes, estimate 8).
inline constexpr std::string_view kStub = "[trimmed to fit context budget]";

// The arguments object that replaces dropped tool-call arguments:
// {"_trimmed": "context budget"}, whose input text form is 28 bytes
// (estimate 8). Built once on first use and never written afterwards;
// thread-safe.
const Json& placeholderInput();

struct Fitted {
  std::vector<provider::Message> Messages;  // the list to send
  int64_t Tokens = 0;                       // estimate of the system text plus Messages
  std::vector<Trim> Trims;                  // the replacements made, in order; empty when none
};

// Fits `messages` into what `budget` leaves after the system text. The list is
// taken by value: a caller that keeps its own list passes a copy (its list is
// never touched); the turn loop moves its list in and continues with the
// returned one, so a list that already fits comes back without copying a
// message. When even the fully shrunk list does not fit, it is returned with
// its larger figure and the caller decides. Never fails; thread-safe.
Fitted FitMessages(std::string_view system, std::vector<provider::Message> messages,
                   int64_t budget);

// The shrink steps, each on one message of the working list (changed in
// place). Each adds its Trims and returns the new running total.
// Replaces every tool outcome longer than the stub with the stub.
int64_t shrinkOutcomes(provider::Message& message, int64_t total, std::vector<Trim>& trims);
// Replaces every tool-call input whose text form estimates above the
// placeholder's with the placeholder.
int64_t shrinkToolUses(provider::Message& message, int64_t total, std::vector<Trim>& trims);
// Replaces the message text with the stub when it is longer than the stub.
int64_t shrinkText(provider::Message& message, int64_t total, std::vector<Trim>& trims);

}  // namespace zelko::ctxbudget
