// `zelko run` end to end: the built binary with a temporary HOME serves a
// loopback Bot API (pointed at by ZELKO_TELEGRAM_API_BASE) and talks to a
// loopback fake of each provider protocol. The tests play the operator
// through the Bot API, stop the daemon with real signals and look at what it
// left on disk.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "tools/confinement.h"
#include "testing/confinement_status.h"
#include "testing/fake_bot_api.h"
#include "testing/loopback_server.h"
#include "testing/log_lines.h"
#include "testing/notify_listener.h"
#include "testing/provider_replies.h"
#include "testing/run_binary.h"
#include "testing/scripted_server.h"
#include "testing/telegram_emulator.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace zelko {
namespace {

using testing::ChildProcess;
using testing::FakeBotApi;
using testing::confinementStatusLine;
using testing::logLines;
using testing::NotifyListener;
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

// A model that answers the first call of each turn with one command and the
// call after it with "done": it asks for the command once for every message
// it is handed, however often that is.
class CommandEveryTurnModel {
 public:
  explicit CommandEveryTurnModel(std::string command) : command_(std::move(command)) {
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      const Json body = Json::parse(req.body);
      bool after_tool = false;
      for (const Json& block : body.at("messages").back().at("content")) {
        after_tool = after_tool || block.value("type", "") == "tool_result";
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(body);
      }
      const Reply r =
          after_tool ? testing::anthropicText("done") : testing::anthropicExec("t1", command_);
      res.status = r.status;
      res.set_content(r.body, r.content_type);
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  std::vector<Json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  const std::string command_;
  testing::LoopbackServer server_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<Json> requests_;
};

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
  ASSERT_GE(lines.size(), 4u);
  // What the model's commands can reach, said once before the start.
  EXPECT_EQ(lines[0], confinementStatusLine(data_dir_));
  EXPECT_EQ(lines[1], "zelko " + versionText() + " starting (provider=" + c.provider + ")");
  EXPECT_EQ(lines[2], "telegram: long-polling started (allowlist: 1 chats, 0 users)");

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
  // The turn did not complete and nothing ran: the message is asked about
  // again after the restart instead of being lost.
  EXPECT_EQ(dataFile(kSpool), "{\"u\":1,\"c\":7,\"t\":\"make it\"}\n");
  EXPECT_EQ(dataFile(kSpoolMeta), R"({"last_spooled":1,"processed":0})");
  // Nobody answered: the log does not call it the operator's refusal.
  bool decided = false;
  for (const Json& rec : records()) {
    if (rec.at("kind") != "policy_decision") continue;
    decided = true;
    EXPECT_EQ(rec.at("meta").at("decision"), "denied_no_approver");
    EXPECT_EQ(rec.at("meta").at("reason"), "cancelled: zelko is stopping");
  }
  EXPECT_TRUE(decided);
  expectVerified();
}

// A reply asking for 300 commands in "ask" mode. The operator writes
// something else instead of answering the first question: that refuses it
// at once, the other commands are not asked about (one prompt in all), the
// commands past the bound are not run, the log says who decided each, and
// the operator's message is then answered as an ordinary one.
TEST_F(RunTest, AReplyWithHundredsOfCommandsInAskModeAsksOnce) {
  constexpr int kCommands = 300;
  Json uses = Json::array();
  for (int i = 0; i < kCommands; ++i) {
    uses.push_back({{"type", "tool_use"},
                    {"id", "t" + std::to_string(i)},
                    {"name", "exec"},
                    {"input", {{"command", "touch f" + std::to_string(i)}}}});
  }
  Json many = {{"content", uses},
               {"stop_reason", "tool_use"},
               {"usage", {{"input_tokens", 20}, {"output_tokens", 9}}}};
  ScriptedServer provider{Reply(200, many.dump()), testing::anthropicText("understood"),
                          testing::anthropicText("it is noon")};
  writeAnthropicConfig(provider, {{"policy", {{"exec_mode", "ask"}}},
                                  {"agent", {{"context_budget_tokens", 200000}}}});
  auto daemon = start();
  api_.addMessage(1, 7, "make all the files", 5);
  ASSERT_TRUE(api_.waitForSent(1)) << daemon->finish().err;
  ASSERT_THAT(api_.sent()[0].text, HasSubstr("approval needed"));
  api_.addMessage(2, 7, "what time is it?", 5);
  RunResult r = answerThenStop(*daemon, 3, 2);

  EXPECT_THAT(sentMessages(), ElementsAre(std::pair<int64_t, std::string>(7, api_.sent()[0].text),
                                          std::pair<int64_t, std::string>(7, "understood"),
                                          std::pair<int64_t, std::string>(7, "it is noon")));
  EXPECT_EQ(listDirectory(workspace_).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  size_t calls = 0, results = 0, not_run = 0;
  std::vector<std::pair<std::string, std::string>> decisions;
  std::vector<std::string> user_messages;
  for (const Json& rec : records()) {
    const std::string kind = rec.at("kind");
    calls += kind == "tool_call";
    results += kind == "tool_result";
    if (kind == "tool_result" && rec.at("text") ==
                                     "tool call not run: the reply asked for more than 32 tool "
                                     "calls; only the first 32 were run") {
      ++not_run;
    }
    if (kind == "policy_decision") {
      decisions.emplace_back(rec.at("meta").at("decision"), rec.at("meta").at("reason"));
    }
    if (kind == "user_message") user_messages.push_back(rec.at("text"));
  }
  EXPECT_EQ(calls, size_t{kCommands});
  EXPECT_EQ(results, size_t{kCommands});
  EXPECT_EQ(not_run, size_t{kCommands - 32});
  using Decision = std::pair<std::string, std::string>;
  const Decision refused("denied_by_operator", "exec_mode=ask");
  const Decision not_asked(
      "denied_no_approver",
      "not asked: an earlier approval in this turn was denied by the operator");
  ASSERT_EQ(decisions.size(), 32u);
  EXPECT_EQ(decisions[0], refused);
  for (size_t i = 1; i < decisions.size(); ++i) EXPECT_EQ(decisions[i], not_asked) << i;
  EXPECT_THAT(user_messages, ElementsAre("make all the files", "what time is it?"));
  // The model heard back about every call.
  ASSERT_EQ(provider.count(), 3u);
  const Json second = Json::parse(provider.requests()[1].body);
  EXPECT_EQ(second.at("messages").back().at("content").size(), size_t{kCommands});
  expectVerified();
  expectNoSecretAnywhere(r);
}

// A stop after a command of the turn ran: handling the message again after
// the restart would run the command a second time (unasked, in allow mode).
// The message is closed instead and the operator told the turn did not
// complete; the command has run once across the restart.
TEST_F(RunTest, AStopAfterACommandRanDoesNotRunItAgainAfterTheRestart) {
  struct Case {
    std::string name;
    std::string command;     // the first daemon's command
    bool model_hangs_after;  // the stop comes while the model is asked again
  };
  const Case kCases[] = {
      {"the stop comes while the command runs", "echo ran >> ran.log; exec sleep 600", false},
      {"the stop comes while the model is asked after it", "echo ran >> ran.log", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir_);
    std::filesystem::remove_all(workspace_);
    ASSERT_TRUE(mkdirAll(workspace_));
    FakeBotApi api(kToken);
    std::map<std::string, std::string> environment = env();
    environment["ZELKO_TELEGRAM_API_BASE"] = api.url();
    const std::string ran_log = workspace_ + "/ran.log";
    {
      std::vector<Reply> script = {testing::anthropicExec("t1", c.command)};
      if (c.model_hangs_after) script.push_back(Reply::hanging());
      ScriptedServer provider(script);
      writeAnthropicConfig(provider);
      auto daemon = start(environment);
      api.addMessage(1, 7, "first", 5);
      if (c.model_hangs_after) {
        ASSERT_TRUE(provider.waitForRequests(2));
      } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readFile(ran_log).value_or("") != "ran\n") {
          ASSERT_LT(std::chrono::steady_clock::now(), deadline);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      RunResult r = stop(*daemon);
      expectStopped(r);
      ASSERT_EQ(api.sent().size(), 1u) << r.err;
      EXPECT_THAT(api.sent()[0].text, ::testing::StartsWith("[turn did not complete: "));
      EXPECT_EQ(records().back().at("kind"), "assistant_message");
      EXPECT_EQ(records().back().at("text"), api.sent()[0].text);
      // Closed: nothing is left for the restart.
      EXPECT_EQ(dataFile(kSpool), "");
      EXPECT_EQ(dataFile(kSpoolMeta), R"({"last_spooled":1,"processed":0})");
    }
    // The next daemon, whose model asks for the command in every turn,
    // answers only the new message.
    CommandEveryTurnModel model("echo ran >> ran.log");
    writeConfig({{"anthropic", {{"base_url", model.url()}}}});
    auto daemon = start(environment);
    api.addMessage(2, 7, "second", 5);
    const bool answered = api.waitForSent(2);
    RunResult r = stop(*daemon);
    ASSERT_TRUE(answered) << r.err;
    expectStopped(r);
    EXPECT_EQ(api.sent()[1].text, "done");
    EXPECT_EQ(readFile(ran_log).value_or(""), "ran\nran\n");
    ASSERT_EQ(model.requests().size(), 2u);
    EXPECT_THAT(model.requests()[0].at("messages").back().dump(), HasSubstr("second"));
    expectVerified();
  }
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

// ---- the journal and the service manager ----

// The turn lines of a run, in order.
std::vector<std::string> turnLines(const RunResult& r) {
  std::vector<std::string> out;
  for (const std::string& line : logLines(r.err)) {
    if (line.rfind("zelko: turn ", 0) == 0) out.push_back(line);
  }
  return out;
}

// "zelko: turn chat=CHAT outcome=END duration=D FIGURES" for any duration.
::testing::Matcher<std::string> turnLine(const std::string& chat, const std::string& end,
                                         const std::string& figures) {
  return ::testing::MatchesRegex("zelko: turn chat=" + chat + " outcome=" + end +
                                 " duration=([0-9]+m)?[0-9]+(\\.[0-9]+)?(ms|s) " + figures);
}

// One line per turn: which chat, how long, the tokens charged and the tool
// calls asked for, and how the turn ended; never what was written, replied
// or what the error said.
TEST_F(RunTest, EachTurnLeavesOneLogLineWithItsFiguresAndNoText) {
  ScriptedServer provider{
      testing::anthropicExec("t1", "echo private-output"),
      testing::anthropicText("private-reply", 12, 7),
      Reply(400,
            R"({"error":{"type":"invalid_request_error","message":"private-error-detail"}})")};
  writeAnthropicConfig(provider);
  auto daemon = start();
  api_.addMessage(1, 7, "private-question one", 5);
  ASSERT_TRUE(api_.waitForSent(1));
  api_.addMessage(2, 7, "private-question two", 5);
  RunResult r = answerThenStop(*daemon, 2, 2);
  ASSERT_EQ(api_.sent().size(), 2u);
  EXPECT_EQ(api_.sent()[0].text, "private-reply");
  EXPECT_THAT(api_.sent()[1].text, ::testing::StartsWith("error: anthropic: HTTP 400"));

  // Two provider calls for the first turn (20+12 in, 9+7 out), one that
  // failed before any usage for the second.
  EXPECT_THAT(turnLines(r),
              ElementsAre(turnLine("7", "reply", "tokens_in=32 tokens_out=16 tool_calls=1"),
                          turnLine("7", "error", "tokens_in=0 tokens_out=0 tool_calls=0")));
  for (const std::string& line : turnLines(r)) {
    for (const char* text : {"private", kTokenSecret, kKey}) EXPECT_THAT(line, Not(HasSubstr(text)));
  }
  // Additive: the lines that were there before are still there.
  EXPECT_EQ(logLines(r.err)[2], "telegram: long-polling started (allowlist: 1 chats, 0 users)");
  expectNoSecretAnywhere(r);
}

TEST_F(RunTest, ATurnCutShortByTheStopIsLoggedAsCancelled) {
  ScriptedServer hanging{Reply::hanging()};
  auto daemon = startHungTurn(hanging, "are you there");
  RunResult r = stop(*daemon);
  expectStopped(r);
  EXPECT_THAT(turnLines(r),
              ElementsAre(turnLine("7", "cancelled", "tokens_in=0 tokens_out=0 tool_calls=0")));
}

// Under systemd (Type=notify): READY=1 once the first getUpdates was
// answered, WATCHDOG=1 after every poll while a watchdog is asked for, and
// STOPPING=1 last, when the stop begins.
TEST_F(RunTest, TellsTheServiceManagerWhenItServesThatItLivesAndWhenItStops) {
  struct Case {
    std::string name;
    bool abstract;                                     // "@name" instead of a path
    std::map<std::string, std::string> watchdog_env;  // WATCHDOG_USEC, WATCHDOG_PID
    bool pings;
  };
  const Case kCases[] = {
      {"a socket path with a watchdog", false, {{"WATCHDOG_USEC", "180000000"}}, true},
      {"an abstract socket with a watchdog", true, {{"WATCHDOG_USEC", "180000000"}}, true},
      {"no watchdog", false, {}, false},
      // Left by a parent that exec'd us: not ours.
      {"a watchdog for another process", false,
       {{"WATCHDOG_USEC", "180000000"}, {"WATCHDOG_PID", "1"}}, false},
  };
  ScriptedServer provider{testing::anthropicText("served")};
  writeAnthropicConfig(provider);
  int64_t update = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NotifyListener listener(c.abstract ? "@zelko-run-test-" + std::to_string(::getpid())
                                       : home_.file("notify.sock"));
    std::map<std::string, std::string> environment = env();
    environment["NOTIFY_SOCKET"] = listener.address();
    environment.insert(c.watchdog_env.begin(), c.watchdog_env.end());
    const size_t polls_before = api_.requests("getUpdates").size();
    auto daemon = start(environment);
    // The first poll is held while Telegram has nothing: not ready yet.
    ASSERT_TRUE(api_.waitForPolls(polls_before + 1));
    EXPECT_EQ(listener.next(std::chrono::milliseconds(0)), std::nullopt);
    api_.addMessage(update, 7, "hello", 5);
    EXPECT_TRUE(listener.waitFor("READY=1"));
    RunResult r = answerThenStop(*daemon, static_cast<size_t>(update), update);
    while (listener.next(std::chrono::milliseconds(0))) {
    }
    std::vector<std::string> got = listener.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), "READY=1");
    EXPECT_EQ(got.back(), "STOPPING=1");
    const std::vector<std::string> between(got.begin() + 1, got.end() - 1);
    if (c.pings) {
      EXPECT_THAT(between, Not(::testing::IsEmpty()));
      EXPECT_THAT(between, ::testing::Each("WATCHDOG=1"));
    } else {
      EXPECT_THAT(between, ::testing::IsEmpty());
    }
    EXPECT_THAT(r.err, Not(HasSubstr("cannot notify")));
    ++update;
  }
}

// The back-off after a failed poll lasts up to 5 minutes, longer than a
// watchdog interval: the daemon goes on saying it lives while it waits.
TEST_F(RunTest, ThePollBackOffKeepsTheWatchdogFed) {
  api_.script("getUpdates", {FakeBotApi::Reply(502, "<html>bad gateway</html>")});
  ScriptedServer provider{testing::anthropicText("unused")};
  writeAnthropicConfig(provider);
  NotifyListener listener(home_.file("notify.sock"));
  std::map<std::string, std::string> environment = env();
  environment["NOTIFY_SOCKET"] = listener.address();
  environment["WATCHDOG_USEC"] = "100000";  // a sign of life every 50 ms
  auto daemon = start(environment);
  // The second poll comes after a back-off of at least a second, and is
  // then held: everything sent meanwhile is in the queue.
  ASSERT_TRUE(api_.waitForPolls(2));
  while (listener.next(std::chrono::milliseconds(0))) {
  }
  const std::vector<std::string> got = listener.received();
  // Not ready (nothing was accepted yet), and more than the one sign of
  // life after the failed poll.
  EXPECT_THAT(got, ::testing::Each("WATCHDOG=1"));
  EXPECT_GE(got.size(), 3u);
  expectStopped(stop(*daemon));
}

// A service manager that cannot be told (no one listens, or, for an
// unprivileged daemon, a socket only root may write) costs one log line; the
// bot serves as ever. As uid 65534 a socket it may write works.
TEST_F(RunTest, ANotificationThatCannotBeSentNeverStopsTheBot) {
  struct Case {
    std::string name;
    bool unprivileged;
    bool listening;
    mode_t mode;  // of the socket file
  };
  std::vector<Case> cases = {{"no one listens", false, false, 0},
                             {"root's socket", false, true, 0600}};
  // The unprivileged runs come last: they take the home over.
  if (testing::canRunAsNobody()) {
    cases.push_back({"uid 65534, a socket it may write", true, true, 0666});
    cases.push_back({"uid 65534, a socket only root may write", true, true, 0600});
  } else {
    std::cout << "skipped the unprivileged runs: not root, or no setpriv\n";
  }
  ScriptedServer provider{testing::anthropicText("still serving")};
  writeAnthropicConfig(provider);
  int64_t update = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unprivileged) testing::chownTree(home_.path(), testing::kNobody);
    const std::string address = home_.file("notify.sock");
    std::optional<NotifyListener> listener;
    if (c.listening) {
      listener.emplace(address);
      ASSERT_EQ(::chmod(address.c_str(), c.mode), 0);
    }
    std::map<std::string, std::string> environment = env();
    environment["NOTIFY_SOCKET"] = address;
    environment["WATCHDOG_USEC"] = "180000000";
    std::vector<std::string> argv = {testing::zelkoBinary(), "run"};
    if (c.unprivileged) argv = testing::asNobody(argv);
    ChildProcess daemon(argv, testing::withEnv(environment));
    api_.addMessage(update, 7, "are you there", 5);
    RunResult r = answerThenStop(daemon, static_cast<size_t>(update), update);
    EXPECT_EQ(api_.sent().back().text, "still serving");

    const bool delivered = !(c.unprivileged && c.mode == 0600) && c.listening;
    size_t failures = 0;
    for (const std::string& line : logLines(r.err)) {
      failures += line.rfind("zelko: cannot notify the service manager (send to " + address, 0) ==
                  0;
    }
    // Many notifications failed (READY, WATCHDOG, STOPPING): said once.
    EXPECT_EQ(failures, delivered ? 0u : 1u) << r.err;
    if (listener) {
      while (listener->next(std::chrono::milliseconds(0))) {
      }
      if (delivered) {
        ASSERT_FALSE(listener->received().empty());
        EXPECT_EQ(listener->received().front(), "READY=1");
        EXPECT_EQ(listener->received().back(), "STOPPING=1");
      } else {
        EXPECT_THAT(listener->received(), ::testing::IsEmpty());
      }
    }
    ++update;
  }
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
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[3], ::testing::MatchesRegex(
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
       {confinementStatusLine(data_dir_), starting,
        "telegram: bot_token is empty \u2014 refusing to start (set telegram.bot_token or "
        "ZELKO_TELEGRAM_BOT_TOKEN)"}},
      {"no allowed chats",
       {{"telegram", {{"allowed_chat_ids", Json::array()}}}},
       {},
       "",
       {confinementStatusLine(data_dir_), starting,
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

// A bot token that the Bot API refuses (401 for a token it does not know,
// 404 for one it cannot parse) ends the daemon: one clear line, without the
// token, and exit status 1, so that a service manager sees the failure.
TEST_F(RunTest, ARefusedBotTokenEndsTheDaemonWithStatusOne) {
  constexpr char kWrongToken[] = "999999:AAH-wrong_TOKEN_value";
  const std::string hint = "; check telegram.bot_token or ZELKO_TELEGRAM_BOT_TOKEN";
  struct Case {
    std::string name;
    std::string token;
    std::optional<FakeBotApi::Reply> reply;  // what getUpdates answers
    std::string line;                        // the last log line
  };
  const Case kCases[] = {
      {"a token the Bot API does not know", kWrongToken, std::nullopt,
       "telegram: the Bot API refused the bot token (getUpdates: 401 Unauthorized)" + hint},
      {"a token the Bot API cannot parse", kToken,
       FakeBotApi::Reply(404, R"({"ok":false,"error_code":404,"description":"Not Found"})"),
       "telegram: the Bot API refused the bot token (getUpdates: 404 Not Found)" + hint},
      {"a 404 page", kToken, FakeBotApi::Reply(404, "<html>404 Not Found</html>"),
       "telegram: the Bot API refused the bot token (getUpdates: HTTP status 404)" + hint},
  };
  ScriptedServer provider{testing::anthropicText("unused")};
  writeAnthropicConfig(provider);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t polls_before = api_.requests().size();
    if (c.reply) api_.script("getUpdates", {*c.reply});
    std::map<std::string, std::string> environment = env();
    environment["ZELKO_TELEGRAM_BOT_TOKEN"] = c.token;
    RunResult r = testing::runZelko({"run"}, testing::withEnv(environment));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = logLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line) << r.err;
    EXPECT_THAT(lines, Not(Contains("zelko stopped.")));
    EXPECT_EQ(api_.requests().size() - polls_before, 1u);  // asked once, not retried
    EXPECT_THAT(r.err, Not(HasSubstr("wrong_TOKEN")));
    expectNoSecretAnywhere(r);
  }
  EXPECT_EQ(provider.count(), 0u);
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

// Root may read any process's /proc/PID/environ, undumpable or not: the
// daemon's start-up environment must not hold the token or the key while
// it runs.
TEST_F(RunTest, TheRunningDaemonsStartUpEnvironmentHoldsNoCredential) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may look into the daemon, which is not dumpable";
  ScriptedServer provider{testing::anthropicText("unused")};
  writeAnthropicConfig(provider);
  auto daemon = start();
  ASSERT_TRUE(api_.waitForPolls(1));
  const std::string environ =
      readFile("/proc/" + std::to_string(daemon->pid()) + "/environ").value_or("<unreadable>");
  EXPECT_THAT(environ, HasSubstr("ZELKO_TELEGRAM_BOT_TOKEN="));
  EXPECT_THAT(environ, Not(HasSubstr(kToken)));
  EXPECT_THAT(environ, Not(HasSubstr(kKey)));
  expectStopped(stop(*daemon));
}

// Confinement the kernel offers but that cannot be prepared would refuse
// every command of a bot that looked healthy: the daemon does not start.
TEST_F(RunTest, ConfinementThatCannotBePreparedStopsBeforeTheBotStarts) {
  if (tools::landlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  home_.write("blocker", "a regular file where a directory is expected");
  data_dir_ = home_.file("blocker/.zelko");
  writeConfig(Json::object());
  const std::string config_path = home_.file("etc.json");
  ASSERT_EQ(::rename(home_.file(".zelko/config.json").c_str(), config_path.c_str()), 0);
  std::map<std::string, std::string> environment = env();
  environment["ZELKO_CONFIG"] = config_path;
  RunResult r = testing::runZelko({"run"}, testing::withEnv(environment));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(logLines(r.err),
            std::vector<std::string>{
                "zelko: exec confinement could not be prepared (open " + home_.file("blocker") +
                ": not a directory), so zelko does not start: fix the cause, or set "
                "ZELKO_EXEC_CONFINEMENT=off to run commands without it"});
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
  RunResult r = stop(*daemon);
  expectStopped(r);
  EXPECT_THAT(turnLines(r),
              ElementsAre(turnLine("7", "reply", "tokens_in=12 tokens_out=7 tool_calls=0")));
  ASSERT_EQ(provider.count(), 1u);
  EXPECT_THAT(provider.requests()[0].body, HasSubstr("hi from the emulator"));
  expectVerified();
}

}  // namespace
}  // namespace zelko
