#pragma once

// Models spell tool names and argument names their own way ("Bash",
// "run_shell", {"cmd": ...}, {"file_path": ...}). The repair maps the common
// spellings onto the four canonical tools and their arguments before the call
// is checked, and says whether it changed anything so the result can record
// the repair.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zelko::tools {

struct NormalizedCall {
  std::string name;  // the canonical tool name, or the name exactly as sent
  Json input;        // always an object: a repaired copy of the model's input
  bool changed = false;
};

// Repairs one call. A known alias of a tool name becomes the canonical name;
// for a known tool, argument keys whose normalised form is an alias move to the
// canonical argument when that is not present yet (keys are taken in ascending
// order, so of two aliases of one argument the smaller key wins); and for the
// single-argument tools, when the argument is still missing and exactly one
// entry holds a string, number or boolean, that entry becomes the argument.
// `changed` is true when the name differs byte for byte from the one sent or an
// argument moved. An absent input, or one that is not an object, counts as an
// empty object. The model's input is never modified.
NormalizedCall normalizeCall(std::string_view name, const std::optional<Json>& input);

// The one entry of `input` (an object) whose value is a string, a number or a
// boolean; nullopt when there are none or several. Nulls, arrays and objects
// are not counted.
struct SoleScalar {
  std::string key;
  Json value;
};
std::optional<SoleScalar> soleScalar(const Json& input);

}  // namespace zelko::tools
