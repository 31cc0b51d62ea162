#pragma once

// The one token estimate of the whole program. The agent never runs a
// tokenizer: every size decision (context compilation, per-call fitting, spend
// figures for replies without usage, the diagnostics) uses these cheap counts,
// so they must agree everywhere and never depend on the model in use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "provider/message.h"

namespace zelko::ctxbudget {

// 0 for empty text; otherwise bytes / 4 + 1, and for text whose character count
// differs from its byte count (anything not plain ASCII) the larger of that and
// characters / 2 + 1. A byte that is not part of a valid UTF-8 sequence counts
// as one character. Pure and thread-safe.
int64_t EstimateTokens(std::string_view text);

// The plain text form of a tool call's arguments, the text whose estimate a
// tool call costs: "map[" + "key:value" entries in ascending key order joined
// by single spaces + "]". Values are written without quotes: text as is,
// numbers in their shortest decimal form ("1e+21" for large magnitudes), true
// or false, null as "<nil>", nested objects in the same form, lists as
// "[a b c]". An absent input renders as an empty object: "map[]".
std::string inputText(const std::optional<Json>& input);
// Appends the plain form of any JSON value to `out` (see inputText).
void appendPlainValue(std::string& out, const Json& value);

// The estimate of one message: its text + 4, each tool use's name and input
// text form + 8, each tool outcome's content + 8. Role and identifiers are not
// counted. Pure and thread-safe.
int64_t estimateMessage(const provider::Message& message);

}  // namespace zelko::ctxbudget
