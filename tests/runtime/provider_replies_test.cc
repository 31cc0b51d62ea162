// What a hostile or broken provider can put in a well-formed reply, through
// the built binary: usage counts no call can have had (negative, or near the
// top of int64) must neither lower the day's spend nor wrap it round under a
// cap, and text that is not valid Unicode must not fail the turn. Run in the
// sanitizer build, a signed overflow anywhere on the way ends the process.

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/agent_home.h"
#include "testing/scripted_server.h"

namespace zelko {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::RunResult;
using testing::ScriptedServer;

// One provider protocol: how to point zelko at the fake and how a reply
// with a given raw text literal and raw usage counts looks.
struct Protocol {
  std::string name;
  Json (*settings)(const std::string& url);
  std::string (*answer)(const std::string& text, const std::string& in, const std::string& out);
};

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

const Protocol kAnthropic{
    "Anthropic",
    [](const std::string& url) {
      return Json{{"anthropic", {{"base_url", url}}}};
    },
    [](const std::string& text, const std::string& in, const std::string& out) {
      return R"({"content":[{"type":"text","text":)" + text +
             R"(}],"stop_reason":"end_turn","usage":{"input_tokens":)" + in +
             R"(,"output_tokens":)" + out + "}}";
    }};

const Protocol kOpenAI{"OpenAICompatible",
                       [](const std::string& url) {
                         return Json{
                             {"provider", "openai-compat"},
                             {"openai_compat", {{"base_url", url + "/v1"}, {"model", "gpt-4o"}}}};
                       },
                       [](const std::string& text, const std::string& in, const std::string& out) {
                         return R"({"choices":[{"message":{"role":"assistant","content":)" + text +
                                R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":)" + in +
                                R"(,"completion_tokens":)" + out + "}}";
                       }};

class ProviderRepliesTest : public testing::AgentHome,
                            public ::testing::WithParamInterface<Protocol> {
 protected:
  RunResult chat(const std::string& input) const {
    testing::RunOptions options = testing::withEnv(env());
    options.stdin_data = input;
    return testing::runZelko({"chat"}, options);
  }
  Json ledger() const { return Json::parse(readFile(dataDir() + "/ledger.json").value_or("null")); }
};

TEST_P(ProviderRepliesTest, ImpossibleUsageCannotSwitchTheCapsOff) {
  const Protocol& p = GetParam();
  ScriptedServer provider{
      Reply(200, p.answer(R"("one")", "-9e12", "-50")),
      Reply(200, p.answer(R"("two")", "9e18", "9000000000000000000")),
      Reply(200, p.answer(R"("three")", "1", "1")),
  };
  Json settings = p.settings(provider.url());
  settings["limits"] = {{"daily_tokens", 1'000'000}, {"daily_usd", 50}, {"show_meter", false}};
  writeConfig(settings);

  // Negative counts are charged by estimate: the day's total grows.
  RunResult r = chat("first\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\none\n"));
  const Json after_first = ledger();
  EXPECT_GT(after_first.at("tokens").get<int64_t>(), 0) << after_first;
  EXPECT_GE(after_first.at("usd").get<double>(), 0) << after_first;

  // Two counts of 9e18 stop at the top instead of wrapping below zero, and
  // the next message is refused before the provider is asked.
  r = chat("second\nthird\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\ntwo\n"));
  EXPECT_THAT(r.out, HasSubstr("[stopped: daily token cap reached (9223372036854.8M used of 1M)"));
  EXPECT_EQ(provider.count(), 2u);
  EXPECT_EQ(ledger().at("tokens"), INT64_MAX);

  // The provider's own figures stay in the log as it sent them.
  std::vector<Json> responses = recordsOf("cli:local.jsonl", "provider_response");
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].at("meta").at("input_tokens"), -9'000'000'000'000);
  EXPECT_EQ(verify().exit_code, 0);
}

TEST_P(ProviderRepliesTest, TextThatIsNotValidUnicodeDoesNotFailTheTurn) {
  const Protocol& p = GetParam();
  ScriptedServer provider{
      Reply(200, p.answer("\"lone \\ud800, byte \xff, pair \\ud83d\\ude00\"", "3", "4"))};
  writeConfig(p.settings(provider.url()));
  RunResult r = chat("hi\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string want = "lone \uFFFD, byte \uFFFD, pair \U0001F600";
  EXPECT_THAT(r.out, HasSubstr("\n" + want + "\n"));
  std::vector<Json> replies = recordsOf("cli:local.jsonl", "assistant_message");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("text"), want);
  EXPECT_EQ(verify().exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProviderRepliesTest, ::testing::Values(kAnthropic, kOpenAI),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace zelko
