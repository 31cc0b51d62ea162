// libFuzzer target: arbitrary bytes as the reply of a model provider, through
// the real Anthropic and OpenAI-compatible clients with a transport that
// answers every request with that reply. The first byte picks the client and
// the HTTP status; the rest is the body. Errors must name their provider and
// never hold the API key, even when the body echoes it; tool calls must carry
// an object or nothing as input; and an answer fed back as the next turn of
// the conversation (hostile tool input included) must give a request body
// that is valid JSON.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "provider/anthropic.h"
#include "provider/openai_compat.h"
#include "testing/fake_clock.h"
#include "testing/fuzzing.h"

namespace {

namespace provider = zelko::provider;

constexpr std::string_view kKey = "sk-fuzz-0123456789abcdef";
constexpr int kStatuses[] = {200, 200, 200, 200, 400, 401, 404, 429,
                             500, 503, 529, 302, 0,   201, 200, 200};

// Answers every request with one reply and keeps the last request's body.
class ReplyClient final : public zelko::HttpClient {
 public:
  ReplyClient(int status, std::string body, std::string* last_body)
      : status_(status), body_(std::move(body)), last_body_(last_body) {}
  zelko::Result<zelko::HttpResponse> Send(const zelko::HttpRequest& request,
                                          const zelko::Context&) override {
    *last_body_ = request.body;
    return zelko::HttpResponse{.status = status_, .headers = {}, .body = body_, .truncated = false};
  }

 private:
  int status_;
  std::string body_;
  std::string* last_body_;
};

// Retries wait on `clock`, which lets every wait pass at once.
provider::RetryPolicy noWaits(const zelko::testing::FakeClock& clock) {
  return {.base_delay = std::chrono::nanoseconds(1), .clock = &clock};
}

std::unique_ptr<provider::Provider> client(bool anthropic, int status, std::string body,
                                           std::string* last_body,
                                           const zelko::testing::FakeClock& clock) {
  auto http = std::make_unique<ReplyClient>(status, std::move(body), last_body);
  if (anthropic) {
    zelko::config::AnthropicConfig cfg;
    cfg.APIKey = kKey;
    return std::make_unique<provider::Anthropic>(cfg, std::move(http), noWaits(clock));
  }
  zelko::config::OpenAIConfig cfg;
  cfg.APIKey = kKey;
  return std::make_unique<provider::OpenAICompat>(cfg, std::move(http), noWaits(clock));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool anthropic = (data[0] & 1) != 0;
  const int status = kStatuses[(data[0] >> 1) & 15];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string sent;
  const zelko::testing::FakeClock clock;  // one per input: it keeps every wait
  auto p = client(anthropic, status, body, &sent, clock);
  const std::string_view word = anthropic ? "anthropic: " : "openai-compat: ";

  provider::Message question;
  question.Role = "user";
  question.Text = "list the files";
  std::vector<provider::Message> messages = {question};
  const std::vector<provider::ToolDef> tools = {
      {.Name = "exec", .Description = "run", .InputSchema = zelko::Json::object()}};
  auto answer = p->Chat(zelko::Context(), "be brief", messages, tools, 256);
  if (!answer) {
    const std::string& message = answer.error().message();
    ZELKO_FUZZ_CHECK(message.starts_with(word));
    ZELKO_FUZZ_CHECK(message.find(kKey) == std::string::npos);
    return 0;
  }
  for (const provider::ToolUse& use : answer->ToolUses) {
    ZELKO_FUZZ_CHECK(!use.Input || use.Input->is_object());
  }

  provider::Message reply;
  reply.Role = "assistant";
  reply.Text = answer->Text;
  reply.ToolUses = answer->ToolUses;
  provider::Message outcomes;
  outcomes.Role = "user";
  for (const provider::ToolUse& use : answer->ToolUses) {
    outcomes.ToolOutcomes.push_back({.ID = use.ID, .Content = use.Name, .IsError = false});
  }
  messages.push_back(std::move(reply));
  messages.push_back(std::move(outcomes));
  (void)p->Chat(zelko::Context(), "be brief", messages, tools, 256);
  ZELKO_FUZZ_CHECK(zelko::parseJson(sent).has_value());
  return 0;
}
