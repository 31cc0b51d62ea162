#pragma once

// How the provider tests build each provider client: a real HTTP client
// (10 s per request, the providers' body cap) pointed at a loopback server,
// and a retry schedule of microseconds so that retried failures cost no time.
// One specialisation per provider, so that typed tests and shared checks run
// the same way on both.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http_client.h"
#include "config/config.h"
#include "provider/anthropic.h"
#include "provider/message.h"
#include "provider/openai_compat.h"
#include "provider/retry.h"
#include "testing/scripted_server.h"

namespace zelko::testing {

template <typename P>
struct ProviderClient;

template <>
struct ProviderClient<provider::Anthropic> {
  static constexpr std::string_view kKey = "sk-ant-test-0123456789";
  // The shortest answer of the API: one text block "ok".
  static constexpr char kOkBody[] =
      R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})";

  // An answer whose text and usage counts are given as raw JSON: `text` a
  // string literal with its quotes, `in` and `out` any JSON values.
  static std::string answer(std::string_view text, std::string_view in, std::string_view out) {
    return R"({"content":[{"type":"text","text":)" + std::string(text) +
           R"(}],"stop_reason":"end_turn","usage":{"input_tokens":)" + std::string(in) +
           R"(,"output_tokens":)" + std::string(out) + "}}";
  }

  static std::unique_ptr<provider::Anthropic> make(const std::string& url,
                                                   std::string key = std::string(kKey)) {
    config::AnthropicConfig cfg;
    cfg.APIKey = std::move(key);
    cfg.Model = "claude-test";
    cfg.BaseURL = url;
    return std::make_unique<provider::Anthropic>(
        std::move(cfg),
        HttpClient::New(
            {.timeout = std::chrono::seconds(10), .max_body_bytes = provider::kMaxResponseBytes}),
        provider::RetryPolicy{.base_delay = std::chrono::microseconds(100)});
  }
};

template <>
struct ProviderClient<provider::OpenAICompat> {
  static constexpr std::string_view kKey = "sk-or-v1-test-abcdef";
  // The shortest answer of the API: one choice with the text "ok".
  static constexpr char kOkBody[] =
      R"({"choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";

  // An answer whose text and usage counts are given as raw JSON: `text` a
  // string literal with its quotes, `in` and `out` any JSON values.
  static std::string answer(std::string_view text, std::string_view in, std::string_view out) {
    return R"({"choices":[{"message":{"role":"assistant","content":)" + std::string(text) +
           R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":)" + std::string(in) +
           R"(,"completion_tokens":)" + std::string(out) + "}}";
  }

  static std::unique_ptr<provider::OpenAICompat> make(const std::string& url,
                                                      std::string key = std::string(kKey)) {
    config::OpenAIConfig cfg;
    cfg.BaseURL = url;
    cfg.APIKey = std::move(key);
    cfg.Model = "qwen-test";
    return std::make_unique<provider::OpenAICompat>(
        std::move(cfg),
        HttpClient::New(
            {.timeout = std::chrono::seconds(10), .max_body_bytes = provider::kMaxResponseBytes}),
        provider::RetryPolicy{.base_delay = std::chrono::microseconds(100)});
  }
};

// A conversation of one user message.
inline std::vector<provider::Message> userSays(std::string text) {
  return {provider::Message{"user", std::move(text), {}, {}}};
}

// A reply and the error a client must turn it into, with the number of
// requests the call must have made (retries included).
struct ErrorForm {
  std::string name;
  Reply reply;
  std::string want;
  size_t requests;
};

// Sends one message through a new client of `Client` (a ProviderClient) to a
// server scripted with each form's reply and checks the error text and the
// number of requests.
template <typename Client>
void expectErrorForms(const std::vector<ErrorForm>& forms) {
  for (const ErrorForm& form : forms) {
    SCOPED_TRACE(form.name);
    ScriptedServer server({form.reply});
    auto client = Client::make(server.url());
    auto got = client->Chat(Context(), "", userSays("hi"), {}, 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), form.want);
    EXPECT_EQ(server.count(), form.requests);
  }
}

}  // namespace zelko::testing
