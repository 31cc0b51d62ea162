#pragma once

// What a channel may show the operator while a turn runs: that the model is
// being asked (and for how long), that a call is waiting to be tried again,
// and what each tool call did. The turn calls it; it never changes the
// turn, its records or its reply. Passed beside the approver, with "no
// observer" meaning that nothing is shown.

#include <chrono>
#include <string_view>

namespace zelko::kernel {

// One finished tool call. The views are valid only during the call that
// receives them.
struct ToolActivity {
  std::string_view tool;      // the name the model sent
  std::string_view summary;   // the "tool_call" record's text
  std::string_view decision;  // what decided about the call ("allow", ...); empty when nothing did
  bool is_error = false;      // the call failed or was refused
  std::string_view content;   // the result as the model reads it
};

class TurnObserver {
 public:
  virtual ~TurnObserver() = default;

  // Called on the thread that runs the turn, in this order for each provider
  // call: ProviderCallStarted, any number of BackingOff (the call waits
  // `wait` before trying again), then ProviderCallFinished, however the call
  // ended. ToolCallFinished comes after each tool call, outside any provider
  // call. An observer must return promptly: the turn waits for it.
  virtual void ProviderCallStarted() {}
  virtual void BackingOff(std::chrono::nanoseconds wait) { (void)wait; }
  virtual void ProviderCallFinished() {}
  virtual void ToolCallFinished(const ToolActivity& call) { (void)call; }
};

}  // namespace zelko::kernel
