// `zelko run` end to end: the built binary with a temporary HOME serves a
// loopback Bot API (pointed at by ZELKO_TELEGRAM_API_BASE) and talks to a
// loopback fake of each provider protocol. The tests play the operator
// through the Bot API, stop the daemon with real signals and look at what it
// left on disk.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/fake_bot_api.h"
#include "testing/provider_replies.h"
#include "testing/run_binary.h"
#include "testing/scripted_server.h"
#include "testing/telegram_emulator.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

using testing::ChildProcess;
using testing::FakeBotApi;
using testing::Reply;
using testing::RunResult;
using testing::ScriptedServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "123456789:AAH-run_TEST_token";
// The part of the token that survives every encoding of it (the colon is
// escaped in a form body): finding it anywhere finds the token.
constexpr char kTokenSecret[] = "AAH-run_TEST_token";
constexpr char kKey[] = "sk-ant-test-RUN-SECRET-0123456789";

constexpr char kSpool[] = "telegram-spool.jsonl";
constexpr char kSpoolMeta[] = "telegram-spool.meta";

// The lines of standard error, each checked for the logger's date-time
// prefix and given without it.
std::vector<std::string> logLines(const std::string& err) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, kPrefix)) {
      lines.push_back(line.substr(m.length(0)));
    } else {
      ADD_FAILURE() << "not a log line: " << line;
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

std::string versionText() {
  RunResult r = testing::runZelko({"version"}, testing::withEnv({}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("zelko v"));
  return r.out.substr(std::string("zelko ").size(), r.out.size() - 7);
}

// The one-time code of an approval prompt.
std::string approvalCode(const std::string& prompt) {
  std::smatch m;
  if (!std::regex_search(prompt, m, std::regex("Reply exactly:  yes ([0-9a-f]{8})\n"))) {
    ADD_FAILURE() << "no code in: " << prompt;
    return "";
  }
  return m[1];
}

class RunTest : public ::testing::Test {
 protected:
  RunTest() : api_(kToken) {
    data_dir_ = home_.file(".zelko");
    workspace_ = home_.file("ws");
  }

  // Writes the configuration: `settings` are merged over a test base that
  // enables the bot for chat 7. The bot token comes from the environment,
  // so no file under HOME holds a secret unless the daemon wrote it there.
  void writeConfig(const Json& settings) {
    Json cfg = {{"data_dir", data_dir_},
                {"agent", {{"workspace_dir", workspace_}, {"system_prompt", "You are a test."}}},
                {"limits", {{"show_meter", false}, {"daily_usd", 0}}},
                {"policy", {{"exec_mode", "allow"}}},
                {"telegram", {{"enabled", true}, {"allowed_chat_ids", Json::array({7})}}}};
    cfg.merge_patch(settings);
    home_.write(".zelko/config.json", cfg.dump(), 0600);
  }
  void writeAnthropicConfig(const ScriptedServer& provider, const Json& settings = Json::object()) {
    Json merged = {{"anthropic", {{"base_url", provider.url()}}}};
    merged.merge_patch(settings);
    writeConfig(merged);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},
            {"ZELKO_ANTHROPIC_API_KEY", kKey},
            {"ZELKO_TELEGRAM_BOT_TOKEN", kToken},
            {"ZELKO_TELEGRAM_API_BASE", api_.url()}};
  }

  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> environment = {}) {
    if (environment.empty()) environment = env();
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::zelkoBinary(), "run"}, testing::withEnv(environment));
  }

  // Sends `sig` and collects the daemon's end.
  static RunResult stop(ChildProcess& daemon, int sig = SIGTERM) {
    EXPECT_EQ(::kill(daemon.pid(), sig), 0);
    return daemon.finish();
  }

  // A clean stop: status 0, nothing on standard output, the "stopped" line
  // last.
  static void expectStopped(const RunResult& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = logLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "zelko stopped.") << r.err;
  }

  std::string dataFile(const std::string& name) const {
    return readFile(data_dir_ + "/" + name).value_or("<missing>");
  }

  // Waits until the worker has committed every message up to update `last`:
  // the spool file emptied and the progress record rewritten. A reply goes
  // out before its message is committed, and a stop that cuts into a reply
  // still in flight has it sent again under the stop's grace limit (at least
  // once, never lost); signalling only after the commit keeps each reply
  // counted once.
  bool waitForCommitted(int64_t last) const {
    const std::string meta = R"({"last_spooled":)" + std::to_string(last) + R"(,"processed":0})";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (dataFile(kSpool) != "" || dataFile(kSpoolMeta) != meta) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::vector<Json> records(const std::string& session_file = "telegram:7.jsonl") const {
    std::vector<Json> out;
    auto text = readFile(data_dir_ + "/sessions/" + session_file);
    EXPECT_TRUE(text.has_value()) << session_file;
    if (!text) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      out.push_back(Json::parse(text->substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }

  // Waits until `replies` messages have been sent and every message up to
  // update `last` is committed, then stops the daemon with `sig` and checks
  // that it stopped cleanly.
  RunResult answerThenStop(ChildProcess& daemon, size_t replies, int64_t last,
                           int sig = SIGTERM) const {
    const bool answered = api_.waitForSent(replies) && waitForCommitted(last);
    RunResult r = stop(daemon, sig);
    EXPECT_TRUE(answered) << r.err;
    expectStopped(r);
    return r;
  }

  // The messages sent to chats, as (chat, text).
  std::vector<std::pair<int64_t, std::string>> sentMessages() const {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const FakeBotApi::Sent& s : api_.sent()) out.emplace_back(s.chat_id, s.text);
    return out;
  }

  // Starts a daemon whose provider never answers, hands it `text` as
  // update 1 and returns once the turn waits for the provider.
  std::unique_ptr<ChildProcess> startHungTurn(ScriptedServer& hanging,
                                              const std::string& text) {
    writeAnthropicConfig(hanging);
    auto daemon = start();
    api_.addMessage(1, 7, text, 5);
    EXPECT_TRUE(hanging.waitForRequests(1));
    return daemon;
  }

  // After a daemon left update 1 (`text`) unfinished, the next one handles
  // it from the spool (Telegram no longer holds it), answers with `reply`
  // and polls on from update 2.
  void expectResumed(const std::string& text, const std::string& reply) {
    ScriptedServer provider{testing::anthropicText(reply)};
    writeAnthropicConfig(provider);
    const size_t polls_before = api_.requests("getUpdates").size();
    auto daemon = start();
    RunResult r = answerThenStop(*daemon, 1, 1);
    EXPECT_THAT(sentMessages(), ElementsAre(std::pair<int64_t, std::string>(7, reply)));
    EXPECT_EQ(api_.requests("getUpdates")[polls_before].param("offset"), "2");
    ASSERT_EQ(provider.count(), 1u);
    EXPECT_THAT(provider.requests()[0].body, HasSubstr(text));
    expectVerified();
    expectNoSecretAnywhere(r);
  }

  std::vector<std::string> kinds(const std::string& session_file = "telegram:7.jsonl") const {
    std::vector<std::string> out;
    for (const Json& r : records(session_file)) out.push_back(r.at("kind"));
    return out;
  }

  void expectVerified() const {
    RunResult verify = testing::runZelko({"verify"}, testing::withEnv(env()));
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  }

  // Neither the bot token (in any encoding) nor the API key is in the
  // daemon's output, in any file under HOME (session logs, spool, ledger,
  // workspace) or in a message sent to a chat.
  void expectNoSecretAnywhere(const RunResult& r) const {
    for (const char* secret : {kTokenSecret, kKey}) {
      SCOPED_TRACE(secret);
      EXPECT_THAT(r.out, Not(HasSubstr(secret)));
      EXPECT_THAT(r.err, Not(HasSubstr(secret)));
      for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
        if (!entry.is_regular_file()) continue;
        auto content = readFile(entry.path().string());
        ASSERT_TRUE(content.has_value()) << entry.path();
        EXPECT_THAT(*content, Not(HasSubstr(secret))) << entry.path();
      }
      for (const FakeBotApi::Sent& s : api_.sent()) EXPECT_THAT(s.text, Not(HasSubstr(secret)));
    }
  }

  testing::TempDir home_;
  std::string data_dir_;
  std::string workspace_;
  FakeBotApi api_;
};

// ---- one message, each provider protocol ----

struct ProviderCase {
  std::string name;
  std::string provider;
  Reply (*reply)(const std::string&);
  // The settings that point the provider at `url`.
  Json (*settings)(const std::string& url);
  std::string path;  // where the provider request goes
};

// Test names and messages show the case's name, not its bytes.
void PrintTo(const ProviderCase& c, std::ostream* os) { *os << c.name; }

class RunProviderTest : public RunTest, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(RunProviderTest, AnAllowlistedMessageGetsTheModelsReply) {
  const ProviderCase& c = GetParam();
  ScriptedServer provider{c.reply("Hello from the model!")};
  writeConfig(c.settings(provider.url()));
  auto daemon = start();
  api_.addMessage(1, 7, "  hello bot \n", 5);
  ASSERT_TRUE(api_.waitForPolls(2));
  RunResult r = answerThenStop(*daemon, 1, 1);

  // The reply, as Telegram received it.
  std::vector<FakeBotApi::Request> sends = api_.requests("sendMessage");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].path, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(sends[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(sends[0].body, "chat_id=7&text=Hello+from+the+model%21");

  // The polls: the first asks from the start (after update 0, the last one
  // spooled so far), the next acknowledges update 1.
  std::vector<FakeBotApi::Request> polls = api_.requests("getUpdates");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].path, std::string("/bot") + kToken + "/getUpdates");
  EXPECT_EQ(polls[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(polls[0].body, "allowed_updates=%5B%22message%22%5D&offset=1&timeout=50");
  EXPECT_EQ(polls[1].param("offset"), "2");

  // The model saw the trimmed text once.
  ASSERT_EQ(provider.count(), 1u);
  EXPECT_EQ(provider.requests()[0].path, c.path);
  Json body = Json::parse(provider.requests()[0].body);
  EXPECT_THAT(body.at("messages").back().dump(), HasSubstr("\"hello bot\""));

  std::vector<std::string> lines = logLines(r.err);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "zelko " + versionText() + " starting (provider=" + c.provider + ")");
  EXPECT_EQ(lines[1], "telegram: long-polling started (allowlist: 1 chats, 0 users)");

  EXPECT_EQ(kinds(), (std::vector<std::string>{"user_message", "context_assembled",
                                               "provider_request", "provider_response",
                                               "assistant_message"}));
  EXPECT_EQ(records()[0].at("text"), "hello bot");
  // Everything handled: the spool is empty and remembers the last update.
  EXPECT_EQ(dataFile(kSpool), "");
  EXPECT_EQ(dataFile(kSpoolMeta), R"({"last_spooled":1,"processed":0})");
  expectVerified();
  expectNoSecretAnywhere(r);
}

INSTANTIATE_TEST_SUITE_P(
    Providers, RunProviderTest,
    ::testing::Values(
        ProviderCase{"Anthropic", "anthropic",
                     [](const std::string& text) { return testing::anthropicText(text); },
                     [](const std::string& url) -> Json {
                       return {{"anthropic", {{"base_url", url}}}};
                     },
                     "/v1/messages"},
        ProviderCase{"OpenAICompatible", "openai-compat", testing::openaiText,
                     [](const std::string& url) -> Json {
                       return {{"provider", "openai-compat"},
                               {"openai_compat", {{"base_url", url + "/v1"}, {"model", "m"}}}};
                     },
                     "/v1/chat/completions"}),
    [](const ::testing::TestParamInfo<ProviderCase>& info) { return info.param.name; });

// ---- who is served ----

// The bot token is part of every request URL: an origin override that is not
// https, or plain http to another machine, stops the bot before anything is
// sent.
TEST_F(RunTest, ABotApiOriginThatWouldExposeTheTokenIsRefusedAtStart) {
  ScriptedServer provider{testing::anthropicText("never")};
  writeAnthropicConfig(provider);
  struct Case {
    std::string base, error;
  };
  const Case kCases[] = {
      {"http://bot-api.example:8081",
       "zelko: ZELKO_TELEGRAM_API_BASE=\"http://bot-api.example:8081\": plain http is accepted "
       "only for a loopback host (127.0.0.0/8, ::1, localhost), since every request carries the "
       "bot token; use https\n"},
      {"ftp://127.0.0.1:21",
       "zelko: ZELKO_TELEGRAM_API_BASE=\"ftp://127.0.0.1:21\": the scheme must be https (or http "
       "for a loopback host)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base);
    std::map<std::string, std::string> environment = env();
    environment["ZELKO_TELEGRAM_API_BASE"] = c.base;
    RunResult r = testing::runZelko({"run"}, testing::withEnv(environment));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_EQ(provider.count(), 0u);
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(RunTest, OnlyAllowlistedChatsAreServed) {
  ScriptedServer provider{testing::anthropicText("for the operator")};
  writeAnthropicConfig(provider, {{"telegram", {{"allowed_chat_ids", Json::array({7, -100})}}}});
  api_.addMessage(1, 99, "from a stranger", 99);
  api_.addMessage(2, -100, "from the group", 5, "group");
  api_.addMessage(3, 7, "from the operator", 5);
  auto daemon = start();
  // The worker takes messages in order, so once the operator is answered
  // the two before have been dealt with.
  RunResult r = answerThenStop(*daemon, 1, 3);
  EXPECT_THAT(sentMessages(), ElementsAre(std::pair<int64_t, std::string>(7, "for the operator")));
  ASSERT_EQ(provider.count(), 1u);
  const std::string asked = provider.requests()[0].body;
  EXPECT_THAT(asked, HasSubstr("from the operator"));
  EXPECT_THAT(asked, Not(HasSubstr("stranger")));
  EXPECT_THAT(asked, Not(HasSubstr("from the group")));

  std::vector<std::string> lines = logLines(r.err);
  EXPECT_THAT(lines, Contains("telegram: long-polling started (allowlist: 2 chats, 0 users)"));
  EXPECT_THAT(lines, Contains("telegram: ignored message from non-allowlisted chat 99"));
  EXPECT_THAT(lines, Contains("telegram: REFUSING group chat -100 \u2014 allowlisting a group "
                              "would make every member an operator and approver; set "
                              "telegram.allowed_user_ids"));
  EXPECT_EQ(listDirectory(data_dir_ + "/sessions").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"telegram:7.jsonl"});
  EXPECT_EQ(dataFile(kSpoolMeta), R"({"last_spooled":3,"processed":0})");
}

// ---- approvals in the chat ----

TEST_F(RunTest, ApprovalsAreAnsweredInTheChat) {
  struct Case {
    std::string answer;  // followed by a space and the code
    std::string file;    // what the command creates in the workspace
    bool allowed;
  };
  const Case kCases[] = {
      {"yes", "approved-yes", true},
      {"Deny", "denied", false},
      {"Y", "approved-y", true},
      {"no", "denied-no", false},
  };
  std::vector<Reply> script;
  for (const Case& c : kCases) {
    script.push_back(testing::anthropicExec("t-" + c.file, "touch " + c.file));
    script.push_back(testing::anthropicText("done with " + c.file));
  }
  ScriptedServer provider(script);
  writeAnthropicConfig(provider, {{"policy", {{"exec_mode", "ask"}}}});
  auto daemon = start();

  int64_t update = 1;
  size_t sent = 0;
  size_t asked = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    api_.addMessage(update++, 7, "please make " + c.file, 5);
    ASSERT_TRUE(api_.waitForSent(++sent));
    const std::string prompt = api_.sent().back().text;
    const std::string code = approvalCode(prompt);
    EXPECT_EQ(prompt, "\u26a0 approval needed \u2014 exec\n\ntouch " + c.file +
                          "\n\nReply exactly:  yes " + code +
                          "\n(expires in 2 minutes; anything else denies)");
    api_.addMessage(update++, 7, c.answer + " " + code, 5);
    ASSERT_TRUE(api_.waitForSent(++sent));
    EXPECT_EQ(api_.sent().back().text, "done with " + c.file);
    asked += 2;
    ASSERT_TRUE(provider.waitForRequests(asked));
    const std::string tool_result = provider.requests()[asked - 1].body;
    EXPECT_EQ(pathExists(workspace_ + "/" + c.file), c.allowed);
    EXPECT_EQ(tool_result.find("Command was not approved by the operator.") != std::string::npos,
              !c.allowed)
        << tool_result;
  }
  RunResult r = answerThenStop(*daemon, sent, update - 2);
  // The answers were consumed, not handed to the model as messages.
  size_t user_messages = 0;
  for (const Json& rec : records()) user_messages += rec.at("kind") == "user_message";
  EXPECT_EQ(user_messages, std::size(kCases));
  for (const FakeBotApi::Sent& s : api_.sent()) EXPECT_EQ(s.chat_id, 7);
  expectVerified();
  expectNoSecretAnywhere(r);
}

// ---- stopping ----

TEST_F(RunTest, SigtermAndSigintStopCleanlyAndTheNextRunGoesOn) {
  // One daemon after the other on the same data directory; each answers one
  // message, and the second resumes after the update the first spooled.
  ScriptedServer provider{testing::anthropicText("answer")};
  writeAnthropicConfig(provider);
  int64_t update = 1;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const size_t polls_before = api_.requests("getUpdates").size();
    auto daemon = start();
    api_.addMessage(update, 7, "message " + std::to_string(update), 5);
    answerThenStop(*daemon, update, update, sig);
    EXPECT_EQ(api_.requests("getUpdates")[polls_before].param("offset"),
              std::to_string(update));
    EXPECT_EQ(dataFile(kSpool), "");
    EXPECT_EQ(dataFile(kSpoolMeta),
              R"({"last_spooled":)" + std::to_string(update) + R"(,"processed":0})");
    ++update;
  }
  expectVerified();
}

TEST_F(RunTest, AStopDuringATurnKeepsTheMessageForTheNextRun) {
  {
    ScriptedServer hanging{Reply::hanging()};
    auto daemon = startHungTurn(hanging, "are you there");
    // A second signal while the daemon stops does not kill it.
    ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
    RunResult r = stop(*daemon, SIGINT);
    expectStopped(r);
    EXPECT_TRUE(api_.sent().empty());
    // Cut short, so not committed.
    EXPECT_EQ(dataFile(kSpool), "{\"u\":1,\"c\":7,\"t\":\"are you there\"}\n");
    EXPECT_EQ(dataFile(kSpoolMeta), R"({"last_spooled":1,"processed":0})");
  }
  expectResumed("are you there", "yes, here");
}

TEST_F(RunTest, AStopDuringAnApprovalWaitDoesNotWaitForTheAnswer) {
  ScriptedServer provider{testing::anthropicExec("t1", "touch never"),
                          testing::anthropicText("unused")};
  writeAnthropicConfig(provider, {{"policy", {{"exec_mode", "ask"}}}});
  std::map<std::string, std::string> environment = env();
  testing::RunOptions options = testing::withEnv(environment);
  // Well below the two minutes an unanswered approval waits: a daemon that
  // held its stop for the answer is killed at this deadline and fails.
  options.timeout = std::chrono::seconds(40);
  ChildProcess daemon({testing::zelkoBinary(), "run"}, options);
  api_.addMessage(1, 7, "make it", 5);
  ASSERT_TRUE(api_.waitForSent(1)) << daemon.finish().err;
  EXPECT_THAT(api_.sent()[0].text, HasSubstr("approval needed"));
  RunResult r = stop(daemon);
  expectStopped(r);
  EXPECT_FALSE(pathExists(workspace_ + "/never"));
  // The turn did not complete: the message is asked about again after the
  // restart instead of being lost.
  EXPECT_EQ(dataFile(kSpool), "{\"u\":1,\"c\":7,\"t\":\"make it\"}\n");
  EXPECT_EQ(dataFile(kSpoolMeta), R"({"last_spooled":1,"processed":0})");
  expectVerified();
}

TEST_F(RunTest, NoMessageIsLostToSigkill) {
  {
    ScriptedServer hanging{Reply::hanging()};
    auto daemon = startHungTurn(hanging, "remember me");
    // Telegram has been told to forget the update: only the spool has it.
    ASSERT_TRUE(api_.waitForPolls(2));
    ASSERT_EQ(api_.requests("getUpdates")[1].param("offset"), "2");
    RunResult r = stop(*daemon, SIGKILL);
    EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  }
  expectResumed("remember me", "remembered");
}

// ---- secrets ----

TEST_F(RunTest, TheTokenStaysOutOfLogsFilesAndTheModel) {
  // A gateway error page that quotes the request path, and an operator who
  // pastes the token into the chat.
  api_.script("getUpdates",
              {FakeBotApi::Reply(502, std::string("<html>502 for /bot") + kToken +
                                          "/getUpdates</html>")});
  ScriptedServer provider{testing::anthropicText("noted")};
  writeAnthropicConfig(provider);
  auto daemon = start();
  api_.addMessage(1, 7, std::string("my token is ") + kToken, 5);
  RunResult r = answerThenStop(*daemon, 1, 1);

  std::vector<std::string> lines = logLines(r.err);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[2], ::testing::MatchesRegex(
                            "telegram: poll error \\(telegram getUpdates: bad response: <html>502 "
                            "for /bot<bot-token-redacted>/getUpdates</html>\\); retrying in "
                            "1(\\.[0-9]+)?s"));
  ASSERT_EQ(provider.count(), 1u);
  EXPECT_THAT(Json::parse(provider.requests()[0].body).at("messages").dump(),
              HasSubstr("my token is <bot-token-redacted>"));
  EXPECT_EQ(records()[0].at("text"), "my token is <bot-token-redacted>");
  expectVerified();
  expectNoSecretAnywhere(r);
}

// ---- refusals ----

TEST_F(RunTest, Refusals) {
  struct Case {
    std::string name;
    Json settings;
    std::vector<std::string> unset;  // environment variables left out
    std::string err;                 // standard error exactly, or
    std::vector<std::string> log;    // its log lines
  };
  const std::string path = home_.file(".zelko/config.json");
  const std::string starting = "zelko " + versionText() + " starting (provider=anthropic)";
  const Case kCases[] = {
      {"telegram disabled, although a token is set",
       {{"telegram", {{"enabled", false}}}},
       {},
       "no channels enabled: set telegram.enabled=true in " + path + "\n",
       {}},
      {"telegram disabled and no key either",
       {{"telegram", {{"enabled", false}}}},
       {"ZELKO_ANTHROPIC_API_KEY"},
       "no channels enabled: set telegram.enabled=true in " + path + "\n",
       {}},
      {"no API key",
       Json::object(),
       {"ZELKO_ANTHROPIC_API_KEY"},
       "zelko: no Anthropic API key set \u2014 export ZELKO_ANTHROPIC_API_KEY=sk-ant-\u2026 (or "
       "edit " +
           path +
           "), then run `zelko doctor`. To run keyless, use a local model (provider=openai-compat "
           "\u2192 Ollama).\n",
       {}},
      {"no bot token",
       Json::object(),
       {"ZELKO_TELEGRAM_BOT_TOKEN"},
       "",
       {starting,
        "telegram: bot_token is empty \u2014 refusing to start (set telegram.bot_token or "
        "ZELKO_TELEGRAM_BOT_TOKEN)"}},
      {"no allowed chats",
       {{"telegram", {{"allowed_chat_ids", Json::array()}}}},
       {},
       "",
       {starting,
        "telegram: allowed_chat_ids is empty \u2014 refusing to start an open bot (add your chat "
        "ID to config)"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.settings);
    std::map<std::string, std::string> environment = env();
    for (const std::string& name : c.unset) environment.erase(name);
    RunResult r = testing::runZelko({"run"}, testing::withEnv(environment));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.log.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_EQ(logLines(r.err), c.log) << r.err;
    }
    expectNoSecretAnywhere(r);
  }
  // None of them got as far as the Bot API.
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(RunTest, AConfigurationErrorStopsBeforeAnythingStarts) {
  home_.write(".zelko/config.json", "{\"telegram\": {\"enabled\": true,", 0600);
  RunResult r = testing::runZelko({"run"}, testing::withEnv(env()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("config error: "));
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         "\nrun `zelko doctor` for details, or `zelko init` to create a starter "
                         "config.\n"));
  EXPECT_TRUE(api_.requests().empty());
}

// ---- against an emulator we did not write ----

TEST_F(RunTest, AMessageThroughTheEmulatorIsAnswered) {
  if (!testing::TelegramEmulator::nodeAvailable()) {
    GTEST_SKIP() << "node is not on PATH; the Bot API emulator test needs it";
  }
  if (std::string why = testing::TelegramEmulator::notInstalledReason(); !why.empty()) {
    GTEST_SKIP() << "the Bot API emulator is not installed (scripts/install-deps): " << why;
  }
  testing::TelegramEmulator emulator(kToken);
  ScriptedServer provider{testing::anthropicText("hello through the emulator")};
  writeAnthropicConfig(provider);
  std::map<std::string, std::string> environment = env();
  environment["ZELKO_TELEGRAM_API_BASE"] = emulator.url();
  auto daemon = start(environment);
  emulator.send(7, "hi from the emulator", 5);
  std::vector<testing::TelegramEmulator::Message> replies = emulator.replies(7, 1);
  ASSERT_EQ(replies.size(), 1u) << daemon->finish().err;
  EXPECT_EQ(replies[0].text, "hello through the emulator");
  ASSERT_TRUE(waitForCommitted(1));
  expectStopped(stop(*daemon));
  ASSERT_EQ(provider.count(), 1u);
  EXPECT_THAT(provider.requests()[0].body, HasSubstr("hi from the emulator"));
  expectVerified();
}

}  // namespace
}  // namespace zelko
