#pragma once

// The Anthropic Messages API client: one POST of the whole conversation to
// BASE_URL/v1/messages per Chat call, sent with doWithRetry, and the JSON
// answer translated back into a Response.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/redact.h"
#include "config/config.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "provider/retry.h"

namespace zelko::provider {

// Each attempt of a call gets the whole of this time.
inline constexpr std::chrono::seconds kAnthropicTimeout{180};
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class Anthropic final : public Provider {
 public:
  // The provider with its own HTTP client (180 s per request, 8 MiB body cap).
  static std::unique_ptr<Anthropic> New(config::AnthropicConfig cfg);

  // Sends every request through `client`. An empty cfg.BaseURL becomes the
  // public API origin; nothing else is checked (an empty key or model is sent
  // as it is). `retry` is for tests.
  Anthropic(config::AnthropicConfig cfg, std::unique_ptr<HttpClient> client,
            RetryPolicy retry = {});

  // Errors: the request's own error when it cannot be built; doWithRetry's
  // error, redacted (transport, cancellation); "anthropic: bad response (%d):
  // %.200s" when the body is not the expected JSON, whatever the status;
  // "anthropic: HTTP %d: TYPE: MESSAGE" (or "unknown error") for any status
  // other than 200. No error text holds the API key (when it has 8 bytes or
  // more) or the credentials written into the base URL (user information,
  // credential-like query values). Thread-safe.
  Result<Response> Chat(const Context& ctx, std::string_view system,
                        const std::vector<Message>& messages, const std::vector<ToolDef>& tools,
                        int64_t max_tokens) const override;

  // "anthropic/" followed by the model.
  std::string Name() const override;

  const config::AnthropicConfig& config() const { return cfg_; }

 private:
  std::string encodeRequest(std::string_view system, const std::vector<Message>& messages,
                            const std::vector<ToolDef>& tools, int64_t max_tokens) const;

  config::AnthropicConfig cfg_;
  Redactor redact_;  // of every error text: the key and the base URL's credentials
  std::unique_ptr<HttpClient> client_;  // thread-safe; Chat is const but sends through it
  RetryPolicy retry_;
};

// The "messages" list of a request as JSON text: per message a text block,
// then tool-use blocks, then tool-result blocks; a message with no block at all
// is left out.
std::string toAnthMessages(const std::vector<Message>& messages);

}  // namespace zelko::provider
