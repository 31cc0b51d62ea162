/*
 * Checks the Anthropic client against local servers: the exact request bytes and headers, the
 * order of blocks toAnthMessages writes, retries that resend the same body, decoding of each
 * content block shape, every error text Chat can return, and that no error or cause carries the
 * API key. Client::make builds a provider aimed at a server's URL, with a test key unless a second
 * argument replaces it, and ScriptedServer answers each request with the next reply of its script
 * and keeps what it received.
 */
#include "provider/anthropic.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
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
using Client = testing::ProviderClient<Anthropic>;

TEST(AnthropicTest, PostsTheConversationWithItsHeadersAndKeyOrder) {
  ScriptedServer server({{200, Client::kOkBody}});
  auto anthropic = Client::make(server.url());
  // The fourth message has no text, tool use or outcome and must vanish from the body; tu_2's
  // absent input and tu_3's empty object must both be sent as {}.
  std::vector<Message> messages = {
      {"user", "hi", {}, {}},
      {"assistant",
       "let me look",
       {{"tu_1", "exec", Json{{"command", "ls"}}},
        {"tu_2", "read_file", std::nullopt},
        {"tu_3", "remember", Json::object()}},
       {}},
      {"user", "", {}, {{"tu_1", "a\nb", false}, {"tu_2", "", true}, {"tu_3", "saved", false}}},
      {"user", "", {}, {}},
      {"assistant", "done", {}, {}},
  };
  std::vector<ToolDef> tools = {
      {"exec", "Run a command",
       Json::parse(R"({"type":"object","properties":{"command":{"type":"string"}}})")}};
  auto got = anthropic->Chat(Context(), "be brief", messages, tools, 1024);
  ASSERT_TRUE(got) << got.error().message();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("x-api-key"), Client::kKey);
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  // The expected schema has its keys in the other order from the parsed text ("properties" before
  // "type"), so the comparison pins the order the encoder writes, not the order given.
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
  ScriptedServer server({{200, Client::kOkBody}});
  // An empty key is still sent as an x-api-key header, and userSays("") yields a message with no
  // content, so the messages list comes out as [].
  auto anthropic = Client::make(server.url(), "");
  auto got = anthropic->Chat(Context(), "", userSays(""), {}, 0);
  ASSERT_TRUE(got) << got.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"model":"claude-test","max_tokens":0,"messages":[]})");

  // An empty header is invisible to a parsing server, so read the raw head.
  zelko::testing::RawRequestCapture raw;
  // The raw head is matched on "\r\nx-api-key:\r\n", a header line with a name and nothing after
  // the colon.
  ASSERT_TRUE(Client::make(raw.url(), "")->Chat(Context(), "", userSays("hi"), {}, 1));
  EXPECT_THAT(raw.head(), ::testing::HasSubstr("\r\nx-api-key:\r\n"));
}

// The first message has no text, so its list starts with a tool use; in the second, the text block
// comes before the result even though both are present.
TEST(AnthropicTest, ToAnthMessagesOrdersBlocksTextThenToolUsesThenResults) {
  std::vector<Message> messages = {
      {"assistant", "", {{"a", "x", Json{{"k", 1}}}, {"b", "y", std::nullopt}}, {}},
      {"user", "note", {}, {{"a", "r", false}}},
  };
  EXPECT_EQ(
      toAnthMessages(messages),
      R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{"k":1}},)"
      R"({"type":"tool_use","id":"b","name":"y","input":{}}]},)"
      R"({"role":"user","content":[{"type":"text","text":"note"},)"
      R"({"type":"tool_result","tool_use_id":"a","content":"r"}]}])");
}

TEST(AnthropicTest, RetriesWithTheSameBodyBytes) {
  // The 503 is answered first, so a success proves a second attempt was made; both attempts are
  // compared byte for byte.
  ScriptedServer server({{503, "{}"}, {200, Client::kOkBody}});
  auto anthropic = Client::make(server.url());
  auto got = anthropic->Chat(Context(), "s", userSays("hello"), {}, 10);
  ASSERT_TRUE(got) << got.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[0].header("x-api-key"), requests[1].header("x-api-key"));
}

TEST(AnthropicTest, DecodesTextToolUsesStopReasonAndUsage) {
  // The thinking block carries fields this client does not read and must not fail the answer. The
  // five tool uses cover an object input, a missing one, null, an empty object and a list; only
  // the two objects survive as inputs.
  ScriptedServer server(
      {{200, R"({"id":"msg_1","type":"message","content":[)"
             R"({"type":"text","text":"Hello"},)"
             R"({"type":"thinking","thinking":"hmm","content":[1,2]},)"
             R"({"type":"text","text":" world"},)"
             R"({"type":"tool_use","id":"t1","name":"exec","input":{"command":"ls","n":2}},)"
             R"({"type":"tool_use","id":"t2","name":"no_input"},)"
             R"({"type":"tool_use","id":"t3","name":"null_input","input":null},)"
             R"({"type":"tool_use","id":"t4","name":"empty_input","input":{}},)"
             R"({"type":"tool_use","id":"t5","name":"list_input","input":[1]}],)"
             R"("stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":34}})"}});
  auto anthropic = Client::make(server.url());
  auto got = anthropic->Chat(Context(), "", userSays("hi"), {}, 100);
  ASSERT_TRUE(got) << got.error().message();
  Response want{.Text = "Hello world",
                .ToolUses = {{"t1", "exec", Json{{"command", "ls"}, {"n", 2}}},
                             {"t2", "no_input", std::nullopt},
                             {"t3", "null_input", std::nullopt},
                             {"t4", "empty_input", Json::object()},
                             {"t5", "list_input", std::nullopt}},
                .StopReason = "tool_use",
                .InputTokens = 12,
                .OutputTokens = 34};
  EXPECT_EQ(*got, want);
}

TEST(AnthropicTest, AnAnswerWithoutContentIsAnEmptyResponse) {
  // With no usage object the token counts stay 0, and an empty content list gives empty text and
  // no tool uses.
  ScriptedServer server({{200, R"({"content":[],"stop_reason":"end_turn"})"}});
  auto anthropic = Client::make(server.url());
  auto got = anthropic->Chat(Context(), "", userSays("hi"), {}, 100);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Response{"", {}, "end_turn", 0, 0}));
}

std::string htmlPage(std::string_view filler, int repeat) {
  std::string page = "<html><body>";
  for (int i = 0; i < repeat; ++i) page += filler;
  return page + "</body></html>";
}

TEST(AnthropicTest, ReportsEveryErrorForm) {
  const std::string ascii_page = htmlPage("Bad gateway. ", 40);
  // "é" is two bytes, so the first 200 characters are the 12 bytes of "<html><body>" plus 188
  // two-byte characters: 388 bytes, as checked below.
  const std::string wide_page = htmlPage("é", 300);  // 200 characters are 400+ bytes here
  // A 9 MiB text is above the 8 MiB body cap, so even a 200 status is reported as a bad response
  // showing the first 200 bytes.
  const std::string huge =
      R"({"content":[{"type":"text","text":")" + std::string(9 << 20, 'x') + R"("}]})";
  // Among these forms, 201 still counts as an error, a JSON body without an error object gives
  // "unknown error", and an empty or wrongly shaped 200 body is a bad response.
  const std::vector<testing::ErrorForm> kForms = {
      {"overloaded four times",
       {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       "anthropic: HTTP 529: overloaded_error: Overloaded",
       4},
      {"client error with an error object",
       {400, R"({"error":{"type":"invalid_request_error","message":"max_tokens: too big"}})"},
       "anthropic: HTTP 400: invalid_request_error: max_tokens: too big",
       1},
      {"JSON without an error object",
       {401, R"({"message":"nope"})"},
       "anthropic: HTTP 401: unknown error",
       1},
      {"other 2xx", {201, "{}"}, "anthropic: HTTP 201: unknown error", 1},
      {"HTML page",
       {502, ascii_page, "text/html"},
       "anthropic: bad response (502): " + ascii_page.substr(0, 200),
       4},
      {"HTML page of multi-byte characters",
       {500, wide_page, "text/html"},
       "anthropic: bad response (500): " + std::string(firstRunes(wide_page, 200)),
       4},
      {"empty body", {200, ""}, "anthropic: bad response (200): ", 1},
      {"wrong type of content",
       {200, R"({"content":"text"})"},
       R"(anthropic: bad response (200): {"content":"text"})",
       1},
      {"wrong type in a text block",
       {200, R"({"content":[{"type":"text","text":5}]})"},
       R"(anthropic: bad response (200): {"content":[{"type":"text","text":5}]})",
       1},
      {"wrong type of token count",
       {200, R"({"usage":{"input_tokens":"many"}})"},
       R"(anthropic: bad response (200): {"usage":{"input_tokens":"many"}})",
       1},
      {"body cut at 8 MiB",
       {200, huge},
       "anthropic: bad response (200): " + huge.substr(0, 200),
       1},
  };
  ASSERT_EQ(firstRunes(wide_page, 200).size(), 12 + 188 * 2u);
  testing::expectErrorForms<Client>(kForms);
}

TEST(AnthropicTest, NoErrorTextHoldsTheAPIKey) {
  const std::string key(Client::kKey);
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(zelko::testing::unusedLoopbackPort());
  struct Case {
    std::string name;
    std::vector<Reply> script;  // empty: nothing listens
    std::string base_path;      // appended to the base URL
  };
  // The key reaches the error three ways: echoed in a JSON error message, echoed in an HTML page,
  // and as part of the base URL of a port where nothing listens, so the failure is a transport
  // error.
  const Case kCases[] = {
      {"echoed in an error object",
       {{401, R"({"error":{"type":"authentication_error","message":"invalid x-api-key )" + key +
                  R"("}})"}},
       ""},
      {"echoed in an HTML page", {{403, "<p>key " + key + " refused</p>", "text/html"}}, ""},
      {"part of a URL that cannot be reached", {}, "/" + key},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedServer> server;
    if (!c.script.empty()) server.emplace(c.script);
    // base_path is appended to the base URL, so in the last case the key sits in the request's
    // path.
    auto anthropic = Client::make((server ? server->url() : refused) + c.base_path);
    auto got = anthropic->Chat(Context(), "", userSays("hi"), {}, 100);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::Not(::testing::HasSubstr(key)));
    // The key must be replaced by the marker, not merely dropped.
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("<api-key-redacted>"));
    // Causes are checked too, since a wrapped transport error could still hold the raw URL.
    for (const Error* e = got.error().cause(); e != nullptr; e = e->cause()) {
      EXPECT_THAT(e->message(), ::testing::Not(::testing::HasSubstr(key)));
    }
  }
}

TEST(AnthropicTest, NewFillsTheDefaultOriginAndTalksThroughItsOwnClient) {
  config::AnthropicConfig cfg;
  // An empty base URL is replaced with the public origin, which config() then reports.
  cfg.BaseURL = "";
  cfg.Model = "claude-x";
  auto defaulted = Anthropic::New(cfg);
  EXPECT_EQ(defaulted->config().BaseURL, "https://api.anthropic.com");
  EXPECT_EQ(defaulted->Name(), "anthropic/claude-x");

  ScriptedServer server({{200, Client::kOkBody}});
  cfg.BaseURL = server.url();
  // The same configuration, now with a local URL, must work through the HTTP client New builds
  // itself rather than one the test injects.
  auto anthropic = Anthropic::New(cfg);
  auto got = anthropic->Chat(Context(), "", userSays("hi"), {}, 100);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Text, "ok");
}

}  // namespace
}  // namespace zelko::provider
