#pragma once

// The one interface through which the kernel asks a model for its next step.
// Each implementation translates the provider-neutral conversation of
// message.h into its own wire protocol and back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"

namespace zelko::provider {

class Provider {
 public:
  virtual ~Provider() = default;

  // Sends the whole conversation and returns the model's answer, or an error
  // whose text begins with the provider word ("anthropic: ", "openai-compat: ")
  // unless it is a transport or cancellation error handed back unchanged.
  // `system` may be empty; `tools` may be empty; `max_tokens` is the ceiling on
  // output tokens for this call. Arguments are not changed. Cancelling `ctx`
  // ends an in-flight request and any wait between retries promptly.
  // Thread-safe: providers are immutable after construction.
  virtual Result<Response> Chat(const Context& ctx, std::string_view system,
                                const std::vector<Message>& messages,
                                const std::vector<ToolDef>& tools, int64_t max_tokens) const = 0;

  // "anthropic/MODEL" or "openai-compat/MODEL".
  virtual std::string Name() const = 0;
};

}  // namespace zelko::provider
