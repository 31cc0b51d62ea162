/*
 * Tests the OpenAI-compatible client against scripted local servers. The tests cover the exact
 * body and headers it posts, what it leaves out when inputs are empty, and how the first choice
 * becomes a Response. They also check every error text it returns and that no error text holds the
 * API key. ScriptedServer answers from its list of replies and records each request, which the
 * tests read back through requests().
 */
#include "provider/openai_compat.h"

#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/loopback_server.h"
#include "testing/provider_clients.h"
#include "testing/raw_request_capture.h"
#include "testing/scripted_server.h"

namespace zelko::provider {
namespace {

using std::chrono::seconds;
using testing::Reply;
using testing::ScriptedServer;
using testing::userSays;
using Client = testing::ProviderClient<OpenAICompat>;

TEST(OpenAICompatTest, PostsTheConversationWithItsHeadersAndKeyOrder) {
  ScriptedServer server({{200, Client::kOkBody}});
  auto client = Client::make(server.url() + "/v1");
  // Each message drives one branch of appendMessages: plain text, and tool calls without text.
  // Then come outcomes whose own text is not sent, and tool calls with absent and empty-object
  // inputs. Last is an empty user message that still sends content.
  std::vector<Message> messages = {
      {"user", "hi", {}, {}},
      {"assistant", "", {{"c1", "exec", Json{{"command", "ls"}}}}, {}},
      {"user", "not sent", {}, {{"c1", "out", false}, {"c2", "boom", true}}},
      {"assistant",
       "thinking",
       {{"c3", "read_file", std::nullopt}, {"c4", "remember", Json::object()}},
       {}},
      {"user", "", {}, {}},
  };
  std::vector<ToolDef> tools = {
      {"exec", "Run a command", Json::parse(R"({"type":"object","required":["command"]})")}};
  auto got = client->Chat(Context(), "sys", messages, tools, 256);
  ASSERT_TRUE(got) << got.error().message();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(Client::kKey));
  // The body is compared byte for byte, so key order is part of what is checked. The schema's keys
  // come out as required then type, not in the order of the source text.
  EXPECT_EQ(
      req.body,
      R"({"model":"qwen-test","messages":[)"
      R"({"role":"system","content":"sys"},)"
      R"({"role":"user","content":"hi"},)"
      R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"exec","arguments":"{\"command\":\"ls\"}"}}]},)"
      R"({"role":"tool","content":"out","tool_call_id":"c1"},)"
      R"({"role":"tool","content":"boom","tool_call_id":"c2"},)"
      R"({"role":"assistant","content":"thinking","tool_calls":[)"
      R"({"id":"c3","type":"function","function":{"name":"read_file","arguments":"null"}},)"
      R"({"id":"c4","type":"function","function":{"name":"remember","arguments":"{}"}}]},)"
      R"({"role":"user","content":""}],)"
      R"("max_tokens":256,)"
      R"("tools":[{"type":"function","function":{"name":"exec","description":"Run a command",)"
      R"("parameters":{"required":["command"],"type":"object"}}}]})");
}

TEST(OpenAICompatTest, LeavesOutAuthorizationSystemCeilingAndToolsWhenEmpty) {
  ScriptedServer server({{200, Client::kOkBody}});
  auto client = Client::make(server.url(), "");
  // An empty system prompt, no tools and max_tokens 0 must leave out the system message, tools and
  // max_tokens. The empty key given to make must leave out authorization.
  auto got = client->Chat(Context(), "", userSays("hello"), {}, 0);
  ASSERT_TRUE(got) << got.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/chat/completions");
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen-test","messages":[{"role":"user","content":"hello"}]})");

  // Not even an empty header: read the raw head, which a parsing server would tidy.
  zelko::testing::RawRequestCapture raw(Client::kOkBody);
  ASSERT_TRUE(Client::make(raw.url(), "")->Chat(Context(), "", userSays("hi"), {}, 1));
  std::string head = raw.head();
  // Lower-casing the head lets the checks match header names whatever case the client wrote them
  // in.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("authorization")));
  EXPECT_THAT(head, ::testing::HasSubstr("\r\ncontent-type: application/json\r\n"));
}

TEST(OpenAICompatTest, UsesTheFirstChoiceAndForcesToolUseWhenToolsWereCalled) {
  // The first choice holds five tool calls whose arguments are, in order, an object, text that
  // does not parse, null, a list and an empty object. Only the first and last keep an input. Its
  // "stop" is replaced by "tool_use", and the second choice is decoded but ignored.
  ScriptedServer server(
      {{200,
        R"({"choices":[)"
        R"({"message":{"role":"assistant","content":"Hi","tool_calls":[)"
        R"({"id":"a","type":"function","function":{"name":"exec","arguments":"{\"command\":\"ls\"}"}},)"
        R"({"id":"b","type":"function","function":{"name":"x","arguments":"not json"}},)"
        R"({"id":"c","type":"function","function":{"name":"y","arguments":"null"}},)"
        R"({"id":"d","type":"function","function":{"name":"z","arguments":"[1]"}},)"
        R"({"id":"e","type":"function","function":{"name":"w","arguments":"{}"}}]},)"
        R"("finish_reason":"stop"},)"
        R"({"message":{"role":"assistant","content":"second"},"finish_reason":"length"}],)"
        R"("usage":{"prompt_tokens":7,"completion_tokens":9}})"}});
  auto client = Client::make(server.url());
  auto got = client->Chat(Context(), "", userSays("hi"), {}, 100);
  ASSERT_TRUE(got) << got.error().message();
  Response want{.Text = "Hi",
                .ToolUses = {{"a", "exec", Json{{"command", "ls"}}},
                             {"b", "x", std::nullopt},
                             {"c", "y", std::nullopt},
                             {"d", "z", std::nullopt},
                             {"e", "w", Json::object()}},
                .StopReason = "tool_use",
                .InputTokens = 7,
                .OutputTokens = 9};
  EXPECT_EQ(*got, want);
}

TEST(OpenAICompatTest, PassesThroughTheFinishReasonAndTreatsNullContentAsEmpty) {
  ScriptedServer server({{200, R"({"choices":[{"message":{"role":"assistant","content":null},)"
                               R"("finish_reason":"length"}]})"}});
  auto client = Client::make(server.url());
  auto got = client->Chat(Context(), "", userSays("hi"), {}, 100);
  ASSERT_TRUE(got) << got.error().message();
  // Null content decodes to empty text; with no usage object, both token counts stay 0.
  EXPECT_EQ(*got, (Response{"", {}, "length", 0, 0}));
}

TEST(OpenAICompatTest, ReportsEveryErrorForm) {
  // The page is padded past 400 characters, so the expected message shows the body cut to its
  // first 200.
  std::string page = "<html><head><title>502 Bad Gateway</title></head><body>";
  while (page.size() < 400) page += "<p>upstream unavailable</p>";
  // 9 << 20 is 9 MiB of text, above the 8 MiB cap, so the body arrives cut short and fails to
  // decode.
  const std::string huge =
      R"({"choices":[{"message":{"content":")" + std::string(9 << 20, 'y') + R"("}}]})";
  const std::string object_args =
      R"({"choices":[{"message":{"tool_calls":[{"id":"a","type":"function","function":{"name":"x","arguments":{"k":1}}}]}}]})";
  // The last field is 4 for the 429 and 502 replies, which are retried, and 1 for every other
  // form.
  const std::vector<testing::ErrorForm> kForms = {
      {"no choices", {200, R"({"choices":[]})"}, "openai-compat: empty choices", 1},
      {"no choices key", {200, "{}"}, "openai-compat: empty choices", 1},
      {"error object",
       {401, R"({"error":{"message":"bad key","type":"auth"}})"},
       "openai-compat: HTTP 401: bad key",
       1},
      {"error object without a message", {404, R"({"error":{}})"}, "openai-compat: HTTP 404: ", 1},
      {"no error object", {401, "{}"}, "openai-compat: HTTP 401: unknown error", 1},
      {"other 2xx", {202, Client::kOkBody}, "openai-compat: HTTP 202: unknown error", 1},
      {"rate limited four times",
       {429, R"({"error":{"message":"slow down"}})"},
       "openai-compat: HTTP 429: slow down",
       4},
      {"HTML page",
       {502, page, "text/html"},
       "openai-compat: bad response (502): " + page.substr(0, 200),
       4},
      {"plain text",
       {404, "404 page not found", "text/plain"},
       "openai-compat: bad response (404): 404 page not found",
       1},
      {"arguments as an object",
       {200, object_args},
       "openai-compat: bad response (200): " + object_args.substr(0, 200),
       1},
      {"body cut at 8 MiB",
       {200, huge},
       "openai-compat: bad response (200): " + huge.substr(0, 200),
       1},
  };
  testing::expectErrorForms<Client>(kForms);
}

TEST(OpenAICompatTest, NoErrorTextHoldsTheAPIKey) {
  const std::string key(Client::kKey);
  ScriptedServer server(
      {{401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})"}});
  auto client = Client::make(server.url());
  auto got = client->Chat(Context(), "", userSays("hi"), {}, 100);
  ASSERT_FALSE(got);
  // The server echoes the key in its message, and the redactor replaces it in the returned text.
  EXPECT_EQ(got.error().message(),
            "openai-compat: HTTP 401: Incorrect API key provided: <api-key-redacted>");

  const std::string refused =
      "http://127.0.0.1:" + std::to_string(zelko::testing::unusedLoopbackPort());
  // The key sits in the URL path of an address that refuses connections, so the transport error
  // must not quote it. The error must also carry no cause.
  auto unreachable = Client::make(refused + "/" + key);
  got = unreachable->Chat(Context(), "", userSays("hi"), {}, 100);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::Not(::testing::HasSubstr(key)));
  EXPECT_EQ(got.error().cause(), nullptr);
}

TEST(OpenAICompatTest, NewTalksThroughItsOwnClient) {
  ScriptedServer server({{200, Client::kOkBody}});
  config::OpenAIConfig cfg;
  cfg.BaseURL = server.url() + "/v1";
  cfg.Model = "llama-local";
  // New builds its own HTTP client, so this checks that the default transport reaches a plain
  // loopback server. Name joins the provider word and the model.
  auto client = OpenAICompat::New(cfg);
  EXPECT_EQ(client->Name(), "openai-compat/llama-local");
  auto got = client->Chat(Context(), "", userSays("hi"), {}, 100);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Text, "ok");
  EXPECT_EQ(server.requests().at(0).path, "/v1/chat/completions");
}

}  // namespace
}  // namespace zelko::provider
