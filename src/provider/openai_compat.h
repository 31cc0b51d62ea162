#pragma once

// The client for servers that speak the OpenAI chat-completions protocol,
// hosted or local: one POST of the whole conversation to
// BASE_URL/chat/completions per Chat call, sent with doWithRetry, and the first
// choice of the answer translated back into a Response.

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

// Local models can take minutes to answer; each attempt gets the whole time.
inline constexpr std::chrono::seconds kOpenAICompatTimeout{900};

class OpenAICompat final : public Provider {
 public:
  // The provider with its own HTTP client (900 s per request, 8 MiB body cap).
  static std::unique_ptr<OpenAICompat> New(config::OpenAIConfig cfg);

  // Sends every request through `client`. Nothing is defaulted or checked; an
  // empty key means no "authorization" header (local servers need none).
  // `retry` is for tests.
  OpenAICompat(config::OpenAIConfig cfg, std::unique_ptr<HttpClient> client,
               RetryPolicy retry = {});

  // Errors: doWithRetry's error, redacted (transport, cancellation);
  // "openai-compat: bad response (%d): %.200s" when the body is not the
  // expected JSON, whatever the status; "openai-compat: empty choices" for a
  // 200 without choices; "openai-compat: HTTP %d: MESSAGE" (or "unknown error")
  // for any status other than 200. No error text holds the API key (when it
  // has 8 bytes or more) or the credentials written into the base URL (user
  // information, credential-like query values). Thread-safe.
  Result<Response> Chat(const Context& ctx, std::string_view system,
                        const std::vector<Message>& messages, const std::vector<ToolDef>& tools,
                        int64_t max_tokens) const override;

  // "openai-compat/" followed by the model.
  std::string Name() const override;

  const config::OpenAIConfig& config() const { return cfg_; }

 private:
  std::string encodeRequest(std::string_view system, const std::vector<Message>& messages,
                            const std::vector<ToolDef>& tools, int64_t max_tokens) const;

  config::OpenAIConfig cfg_;
  Redactor redact_;  // of every error text: the key and the base URL's credentials
  std::unique_ptr<HttpClient> client_;  // thread-safe; Chat is const but sends through it
  RetryPolicy retry_;
};

}  // namespace zelko::provider
