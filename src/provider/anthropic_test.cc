#include "provider/anthropic.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "provider/scripted_server.h"
#include "testing/loopback_server.h"

namespace zelko::provider {
namespace {

using std::chrono::seconds;
using testing::Reply;
using testing::ScriptedServer;

constexpr std::string_view kKey = "sk-ant-test-0123456789";

std::unique_ptr<Anthropic> newClientFor(const std::string& url,
                                        std::string key = std::string(kKey)) {
  config::AnthropicConfig cfg;
  cfg.APIKey = std::move(key);
  cfg.Model = "claude-test";
  cfg.BaseURL = url;
  return std::make_unique<Anthropic>(
      std::move(cfg),
      NewCurlHttpClient({.timeout = seconds(10), .max_body_bytes = kMaxResponseBytes}),
      RetryPolicy{.base_delay = std::chrono::microseconds(100)});
}

std::vector<Message> userSays(std::string text) {
  return {Message{.Role = "user", .Text = std::move(text)}};
}

const char kOkBody[] = R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})";

TEST(AnthropicTest, PostsTheConversationWithItsHeadersAndKeyOrder) {
  ScriptedServer server({{.body = kOkBody}});
  auto anthropic = newClientFor(server.url());
  std::vector<Message> messages = {
      {.Role = "user", .Text = "hi"},
      {.Role = "assistant",
       .Text = "let me look",
       .ToolUses = {{.ID = "tu_1", .Name = "exec", .Input = Json{{"command", "ls"}}},
                    {.ID = "tu_2", .Name = "read_file", .Input = std::nullopt},
                    {.ID = "tu_3", .Name = "remember", .Input = Json::object()}}},
      {.Role = "user",
       .ToolOutcomes = {{.ID = "tu_1", .Content = "a\nb", .IsError = false},
                        {.ID = "tu_2", .Content = "", .IsError = true},
                        {.ID = "tu_3", .Content = "saved", .IsError = false}}},
      {.Role = "user", .Text = ""},
      {.Role = "assistant", .Text = "done"},
  };
  std::vector<ToolDef> tools = {
      {.Name = "exec",
       .Description = "Run a command",
       .InputSchema =
           Json::parse(R"({"type":"object","properties":{"command":{"type":"string"}}})")}};
  auto got = anthropic->Chat(Context(), "be brief", messages, tools, 1024);
  ASSERT_TRUE(got) << got.error().message();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("x-api-key"), kKey);
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(
      req.body,
      R"({"model":"claude-test","max_tokens":1024,"system":"be brief","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"let me look"},)"
      R"({"type":"tool_use","id":"tu_1","name":"exec","input":{"command":"ls"}},)"
      R"({"type":"tool_use","id":"tu_2","name":"read_file","input":{}},)"
      R"({"type":"tool_use","id":"tu_3","name":"remember","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":"a\nb"},)"
      R"({"type":"tool_result","tool_use_id":"tu_2","is_error":true},)"
      R"({"type":"tool_result","tool_use_id":"tu_3","content":"saved"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"done"}]}],)"
      R"("tools":[{"name":"exec","description":"Run a command","input_schema":)"
      R"({"properties":{"command":{"type":"string"}},"type":"object"}}]})");
}

TEST(AnthropicTest, LeavesOutEmptySystemToolsAndMessagesButNotTheKeyHeader) {
  ScriptedServer server({{.body = kOkBody}});
  auto anthropic = newClientFor(server.url(), "");
  auto got = anthropic->Chat(Context(), "", userSays(""), {}, 0);
  ASSERT_TRUE(got) << got.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"model":"claude-test","max_tokens":0,"messages":[]})");
  EXPECT_TRUE(requests[0].hasHeader("x-api-key"));
  EXPECT_EQ(requests[0].header("x-api-key"), "");
}

TEST(AnthropicTest, ToAnthMessagesOrdersBlocksTextThenToolUsesThenResults) {
  std::vector<Message> messages = {
      {.Role = "assistant",
       .ToolUses = {{.ID = "a", .Name = "x", .Input = Json{{"k", 1}}}, {.ID = "b", .Name = "y"}}},
      {.Role = "user", .Text = "note", .ToolOutcomes = {{.ID = "a", .Content = "r"}}},
  };
  EXPECT_EQ(
      toAnthMessages(messages),
      R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{"k":1}},)"
      R"({"type":"tool_use","id":"b","name":"y","input":{}}]},)"
      R"({"role":"user","content":[{"type":"text","text":"note"},)"
      R"({"type":"tool_result","tool_use_id":"a","content":"r"}]}])");
}

TEST(AnthropicTest, RetriesWithTheSameBodyBytes) {
  ScriptedServer server({{.status = 503, .body = "{}"}, {.body = kOkBody}});
  auto anthropic = newClientFor(server.url());
  auto got = anthropic->Chat(Context(), "s", userSays("hello"), {}, 10);
  ASSERT_TRUE(got) << got.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[0].header("x-api-key"), requests[1].header("x-api-key"));
}

TEST(AnthropicTest, DecodesTextToolUsesStopReasonAndUsage) {
  ScriptedServer server(
      {{.body = R"({"id":"msg_1","type":"message","content":[)"
                R"({"type":"text","text":"Hello"},)"
                R"({"type":"thinking","thinking":"hmm","content":[1,2]},)"
                R"({"type":"text","text":" world"},)"
                R"({"type":"tool_use","id":"t1","name":"exec","input":{"command":"ls","n":2}},)"
                R"({"type":"tool_use","id":"t2","name":"no_input"},)"
                R"({"type":"tool_use","id":"t3","name":"null_input","input":null},)"
                R"({"type":"tool_use","id":"t4","name":"empty_input","input":{}},)"
                R"({"type":"tool_use","id":"t5","name":"list_input","input":[1]}],)"
                R"("stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":34}})"}});
  auto anthropic = newClientFor(server.url());
  auto got = anthropic->Chat(Context(), "", userSays("hi"), {}, 100);
  ASSERT_TRUE(got) << got.error().message();
  Response want{
      .Text = "Hello world",
      .ToolUses = {{.ID = "t1", .Name = "exec", .Input = Json{{"command", "ls"}, {"n", 2}}},
                   {.ID = "t2", .Name = "no_input", .Input = std::nullopt},
                   {.ID = "t3", .Name = "null_input", .Input = std::nullopt},
                   {.ID = "t4", .Name = "empty_input", .Input = Json::object()},
                   {.ID = "t5", .Name = "list_input", .Input = std::nullopt}},
      .StopReason = "tool_use",
      .InputTokens = 12,
      .OutputTokens = 34};
  EXPECT_EQ(*got, want);
}

TEST(AnthropicTest, AnAnswerWithoutContentIsAnEmptyResponse) {
  ScriptedServer server({{.body = R"({"content":[],"stop_reason":"end_turn"})"}});
  auto anthropic = newClientFor(server.url());
  auto got = anthropic->Chat(Context(), "", userSays("hi"), {}, 100);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Response{.StopReason = "end_turn"}));
}

std::string htmlPage(std::string_view filler, int repeat) {
  std::string page = "<html><body>";
  for (int i = 0; i < repeat; ++i) page += filler;
  return page + "</body></html>";
}

TEST(AnthropicTest, ReportsEveryErrorForm) {
  const std::string ascii_page = htmlPage("Bad gateway. ", 40);
  const std::string wide_page = htmlPage("é", 300);  // 200 characters are 400+ bytes here
  const std::string huge =
      R"({"content":[{"type":"text","text":")" + std::string(9 << 20, 'x') + R"("}]})";
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
    size_t requests;
  };
  const Case kCases[] = {
      {"overloaded four times",
       {.status = 529,
        .body = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       "anthropic: HTTP 529: overloaded_error: Overloaded",
       4},
      {"client error with an error object",
       {.status = 400,
        .body = R"({"error":{"type":"invalid_request_error","message":"max_tokens: too big"}})"},
       "anthropic: HTTP 400: invalid_request_error: max_tokens: too big",
       1},
      {"JSON without an error object",
       {.status = 401, .body = R"({"message":"nope"})"},
       "anthropic: HTTP 401: unknown error",
       1},
      {"other 2xx", {.status = 201, .body = "{}"}, "anthropic: HTTP 201: unknown error", 1},
      {"HTML page",
       {.status = 502, .body = ascii_page, .content_type = "text/html"},
       "anthropic: bad response (502): " + ascii_page.substr(0, 200),
       4},
      {"HTML page of multi-byte characters",
       {.status = 500, .body = wide_page, .content_type = "text/html"},
       "anthropic: bad response (500): " + std::string(firstRunes(wide_page, 200)),
       4},
      {"empty body", {.status = 200, .body = ""}, "anthropic: bad response (200): ", 1},
      {"wrong type of content",
       {.status = 200, .body = R"({"content":"text"})"},
       R"(anthropic: bad response (200): {"content":"text"})",
       1},
      {"wrong type in a text block",
       {.status = 200, .body = R"({"content":[{"type":"text","text":5}]})"},
       R"(anthropic: bad response (200): {"content":[{"type":"text","text":5}]})",
       1},
      {"wrong type of token count",
       {.status = 200, .body = R"({"usage":{"input_tokens":"many"}})"},
       R"(anthropic: bad response (200): {"usage":{"input_tokens":"many"}})",
       1},
      {"body cut at 8 MiB",
       {.status = 200, .body = huge},
       "anthropic: bad response (200): " + huge.substr(0, 200),
       1},
  };
  ASSERT_EQ(firstRunes(wide_page, 200).size(), 12 + 188 * 2u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.reply});
    auto anthropic = newClientFor(server.url());
    auto got = anthropic->Chat(Context(), "", userSays("hi"), {}, 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(server.count(), c.requests);
  }
}

TEST(AnthropicTest, NoErrorTextHoldsTheAPIKey) {
  const std::string key(kKey);
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(zelko::testing::unusedLoopbackPort());
  struct Case {
    std::string name;
    std::vector<Reply> script;  // empty: nothing listens
    std::string base_path;      // appended to the base URL
  };
  const Case kCases[] = {
      {"echoed in an error object",
       {{.status = 401,
         .body = R"({"error":{"type":"authentication_error","message":"invalid x-api-key )" + key +
                 R"("}})"}},
       ""},
      {"echoed in an HTML page",
       {{.status = 403, .body = "<p>key " + key + " refused</p>", .content_type = "text/html"}},
       ""},
      {"part of a URL that cannot be reached", {}, "/" + key},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedServer> server;
    if (!c.script.empty()) server.emplace(c.script);
    auto anthropic = newClientFor((server ? server->url() : refused) + c.base_path);
    auto got = anthropic->Chat(Context(), "", userSays("hi"), {}, 100);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::Not(::testing::HasSubstr(key)));
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("<api-key-redacted>"));
    for (const Error* e = got.error().cause(); e != nullptr; e = e->cause()) {
      EXPECT_THAT(e->message(), ::testing::Not(::testing::HasSubstr(key)));
    }
  }
}

TEST(AnthropicTest, CancellationEndsAnInFlightCallPromptly) {
  ScriptedServer server({{.hang = true}});
  auto anthropic = newClientFor(server.url());
  Context ctx;
  auto result = std::async(std::launch::async,
                           [&] { return anthropic->Chat(ctx, "", userSays("hi"), {}, 100); });
  ASSERT_TRUE(server.waitForRequests(1));
  ctx.cancel();
  ASSERT_EQ(result.wait_for(seconds(5)), std::future_status::ready);
  auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(server.count(), 1u);
}

TEST(AnthropicTest, NewAnthropicFillsTheDefaultOriginAndTalksThroughItsOwnClient) {
  config::AnthropicConfig cfg;
  cfg.BaseURL = "";
  cfg.Model = "claude-x";
  auto defaulted = NewAnthropic(cfg);
  EXPECT_EQ(defaulted->config().BaseURL, "https://api.anthropic.com");
  EXPECT_EQ(defaulted->Name(), "anthropic/claude-x");

  ScriptedServer server({{.body = kOkBody}});
  cfg.BaseURL = server.url();
  auto anthropic = NewAnthropic(cfg);
  auto got = anthropic->Chat(Context(), "", userSays("hi"), {}, 100);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Text, "ok");
}

TEST(AnthropicTest, ConcurrentCallsShareOneProvider) {
  ScriptedServer server({{.body = kOkBody}});
  auto anthropic = newClientFor(server.url());
  std::vector<std::future<Result<Response>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return anthropic->Chat(Context(), "", userSays("session " + std::to_string(i)), {}, 100);
    }));
  }
  for (auto& call : calls) {
    auto got = call.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Text, "ok");
  }
  EXPECT_EQ(server.count(), 4u);
}

}  // namespace
}  // namespace zelko::provider
