// The turn loop with its real collaborators (event log, tool registry with the
// real /bin/sh, memory store, spend ledger) in a temporary data directory, and
// a scripted in-process model that records what it was asked.

#include "kernel/kernel.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http_client.h"
#include "budget/ledger.h"
#include "ctxbudget/estimate.h"
#include "ctxbudget/fit.h"
#include "eventlog/reader.h"
#include "memory/store.h"
#include "policy/policy_engine.h"
#include "provider/anthropic.h"
#include "provider/provider.h"
#include "provider/retry.h"
#include "testing/loopback_server.h"
#include "testing/provider_replies.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "tools/registry.h"

namespace zelko::kernel {
namespace {

using provider::Message;
using provider::Response;
using provider::ToolUse;
using ::testing::ElementsAre;

struct Call {
  std::string system;
  std::vector<Message> messages;
  size_t tools = 0;
  int64_t max_tokens = 0;
};

// A model that answers from a script. A step may compute its answer from the
// call (and may block, to test concurrency).
class ScriptedProvider final : public provider::Provider {
 public:
  using Step = std::function<Result<Response>(const Context&, const Call&)>;

  void then(Response r) {
    steps_.push_back([r](const Context&, const Call&) -> Result<Response> { return r; });
  }
  void then(Step step) { steps_.push_back(std::move(step)); }
  // Answers every call from now on with `r` (after the scripted steps).
  void always(Response r) { always_ = std::move(r); }

  Result<Response> Chat(const Context& ctx, std::string_view system,
                        const std::vector<Message>& messages,
                        const std::vector<provider::ToolDef>& tools,
                        int64_t max_tokens) const override {
    if (ctx.cancelled()) return std::unexpected(*ctx.err());  // as a real client does
    Step step;
    Call call{std::string(system), messages, tools.size(), max_tokens};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    if (step) return step(ctx, call);
    if (always_) return *always_;
    return std::unexpected(Error("scripted: no answer left"));
  }
  std::string Name() const override { return "scripted/model"; }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<Step> steps_;
  mutable std::vector<Call> calls_;
  std::optional<Response> always_;
};

Response text(std::string t, int64_t in = 10, int64_t out = 5) {
  return Response{std::move(t), {}, "end_turn", in, out};
}

Response tools(std::vector<ToolUse> uses, std::string t = "") {
  return Response{std::move(t), std::move(uses), "tool_use", 10, 5};
}

ToolUse use(std::string id, std::string name, Json input) {
  return ToolUse{std::move(id), std::move(name), std::move(input)};
}

class KernelTest : public ::testing::Test {
 protected:
  KernelTest() {
    cfg_ = config::Default();
    cfg_.DataDir = tmp_.file("data");
    cfg_.Agent.WorkspaceDir = tmp_.file("ws");
    cfg_.Agent.SystemPrompt = "You are a test.";
    cfg_.Policy.ExecMode = "allow";
    cfg_.Limits.ShowMeter = false;
    cfg_.Limits.DailyUSD = 0;
  }

  // Builds the kernel from cfg_ (call after changing it).
  Kernel& kernel() {
    if (!kernel_) {
      mkdirAll(cfg_.Agent.WorkspaceDir);
      store_ = memory::Store::New(cfg_.DataDir, cfg_.Agent.MemoryMaxBytes);
      engine_ = std::make_unique<policy::Engine>(policy::Engine(cfg_.Policy, {cfg_.DataDir}));
      registry_ = tools::Registry::New(*engine_, *store_, cfg_.Agent,
                                       tools::Confinement::New({cfg_.DataDir}, true));
      ledger_ = budget::Ledger::New(cfg_);
      kernel_ = Kernel::New(cfg_, *model_, *registry_, *store_, ledger_.get());
    }
    return *kernel_;
  }

  Result<std::string> handle(std::string_view message, std::string_view session = "cli:local") {
    return kernel().Handle(ctx_, session, message);
  }

  std::vector<eventlog::Event> events(std::string_view session = "cli:local") {
    auto read = eventlog::Read(cfg_.DataDir, session);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message());
    return read ? std::move(*read) : std::vector<eventlog::Event>{};
  }

  std::vector<std::string> kinds(std::string_view session = "cli:local") {
    std::vector<std::string> out;
    for (const eventlog::Event& e : events(session)) out.push_back(e.Kind);
    return out;
  }

  testing::TempDir tmp_;
  config::Config cfg_;
  ScriptedProvider provider_;
  const provider::Provider* model_ = &provider_;  // what the kernel asks
  Context ctx_;
  std::unique_ptr<memory::Store> store_;
  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<tools::Registry> registry_;
  std::unique_ptr<budget::Ledger> ledger_;
  std::unique_ptr<Kernel> kernel_;
};

TEST_F(KernelTest, AFirstTextOnlyTurnLogsEveryStepInOrder) {
  provider_.then(text("hello there"));
  Result<std::string> reply = handle("hi");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(*reply, "hello there");
  EXPECT_THAT(kinds(), ElementsAre("user_message", "context_assembled", "provider_request",
                                   "provider_response", "assistant_message"));
  std::vector<eventlog::Event> ev = events();
  EXPECT_EQ(ev[0].Text, "hi");
  EXPECT_EQ(ev[2].Meta.json().value("turn", -1.0), 0);
  EXPECT_EQ(ev[2].Meta.json().value("provider", ""), "scripted/model");
  EXPECT_EQ(ev[2].Meta.json().value("messages", 0.0), 1);
  EXPECT_EQ(ev[3].Text, "hello there");
  EXPECT_EQ(ev[3].Meta.json().value("stop_reason", ""), "end_turn");
  EXPECT_EQ(ev[4].Text, "hello there");
  ASSERT_EQ(provider_.calls().size(), 1u);
  EXPECT_EQ(provider_.calls()[0].tools, 4u);
  EXPECT_EQ(provider_.calls()[0].max_tokens, cfg_.Agent.MaxOutputTokens);
}

TEST_F(KernelTest, HistoryIsRebuiltFromTheLogAcrossKernels) {
  provider_.then(text("first answer"));
  ASSERT_TRUE(handle("first").has_value());
  kernel_.reset();  // a restart: nothing survives in memory
  provider_.then(text("second answer"));
  ASSERT_TRUE(handle("second").has_value());
  std::vector<Call> calls = provider_.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].messages.size(), 3u);
  EXPECT_EQ(calls[1].messages[0].Text, "first");
  EXPECT_EQ(calls[1].messages[1].Text, "first answer");
  EXPECT_EQ(calls[1].messages[2].Text, "second");
}

TEST_F(KernelTest, StopsAtTheToolTurnBound) {
  cfg_.Agent.MaxToolTurns = 3;
  provider_.always(tools({use("t", "remember", Json{{"note", "x"}})}));
  Result<std::string> reply = handle("loop");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(provider_.calls().size(), 3u);
  EXPECT_TRUE(reply->ends_with("\n[stopped: reached max tool turns]"));
  std::vector<eventlog::Event> ev = events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2].Kind, "error");
  EXPECT_EQ(ev[ev.size() - 2].Text, "max tool turns reached");
}

TEST_F(KernelTest, TwoToolUsesAreLoggedAndAnsweredInOrder) {
  provider_.then(tools({use("a", "write_file", Json{{"path", "f.txt"}, {"content", "hey"}}),
                        use("b", "read_file", Json{{"path", "f.txt"}})},
                       "working"));
  provider_.then(text("done"));
  Result<std::string> reply = handle("go");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "working\ndone");
  EXPECT_THAT(kinds(), ElementsAre("user_message", "context_assembled", "provider_request",
                                   "provider_response", "tool_call", "tool_result", "tool_call",
                                   "tool_result", "provider_request", "provider_response",
                                   "assistant_message"));
  std::vector<eventlog::Event> ev = events();
  EXPECT_EQ(ev[4].Text, "f.txt (3 bytes)");
  EXPECT_EQ(ev[5].Meta.json().value("status", ""), "ok");
  EXPECT_EQ(ev[5].Meta.json().value("id", ""), "a");
  EXPECT_EQ(ev[7].Text, "hey");
  std::vector<Call> calls = provider_.calls();
  ASSERT_EQ(calls.size(), 2u);
  const Message& outcomes = calls[1].messages.back();
  EXPECT_EQ(outcomes.Role, "user");
  ASSERT_EQ(outcomes.ToolOutcomes.size(), 2u);
  EXPECT_EQ(outcomes.ToolOutcomes[0].ID, "a");
  EXPECT_EQ(outcomes.ToolOutcomes[1].ID, "b");
  EXPECT_EQ(outcomes.ToolOutcomes[1].Content, "hey");
  EXPECT_EQ(calls[1].messages[calls[1].messages.size() - 2].ToolUses.size(), 2u);
}

// On a real network every new connection costs a TCP and a TLS handshake:
// all provider calls of a turn travel over one kept-alive TLS connection.
// Each command of the turn is started by a clone of this process while the
// transfer loop's thread is alive, and runs to its end.
TEST_F(KernelTest, TheProviderCallsOfATurnShareOneTlsConnection) {
  testing::TestCa ca(tmp_.path(), "provider");
  testing::LoopbackServer server(ca.issue("api", {"127.0.0.1"}));
  std::atomic<int> calls = 0;
  server.server().Post("/v1/messages", [&calls](const httplib::Request&, httplib::Response& res) {
    const int n = ++calls;
    const testing::Reply reply = n < 6 ? testing::anthropicExec(fmt::format("t{}", n), "echo ran")
                                       : testing::anthropicText("done");
    res.set_content(reply.body, "application/json");
  });
  server.server().set_keep_alive_max_count(testing::kKeepAliveRequests);
  server.start();
  {
    config::AnthropicConfig api;
    api.APIKey = "sk-ant-test-0123456789";
    api.Model = "claude-test";
    api.BaseURL = server.url();
    provider::Anthropic anthropic(api,
                                  HttpClient::New({.timeout = std::chrono::seconds(30),
                                                     .max_body_bytes = provider::kMaxResponseBytes},
                                                    {.ca_file = ca.caFile()}));
    model_ = &anthropic;
    Result<std::string> reply = handle("go");
    kernel_.reset();  // it refers to `anthropic`
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(*reply, "done");
  }
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(server.connections(), 1u);
  int ran = 0;
  for (const eventlog::Event& e : events()) {
    if (e.Kind == "tool_result" && e.Text == "ran\n") ++ran;
  }
  EXPECT_EQ(ran, 5);
}

TEST_F(KernelTest, AnExecCallLogsItsPolicyDecisionAfterItRan) {
  provider_.then(tools({use("e", "exec", Json{{"command", "echo out"}})}));
  provider_.then(text("ok"));
  ASSERT_TRUE(handle("run it").has_value());
  std::vector<eventlog::Event> ev = events();
  ASSERT_EQ(ev.size(), 10u);
  EXPECT_EQ(ev[4].Kind, "tool_call");
  EXPECT_EQ(ev[4].Text, "echo out");
  EXPECT_EQ(ev[5].Kind, "policy_decision");
  EXPECT_EQ(ev[5].Text, "exec");
  EXPECT_EQ(ev[5].Meta.json().value("decision", ""), "allow");
  EXPECT_TRUE(ev[5].Meta.json().at("reason").is_string());
  EXPECT_EQ(ev[5].Meta.json().value("id", ""), "e");
  EXPECT_EQ(ev[6].Kind, "tool_result");
  EXPECT_EQ(ev[6].Text, "out\n");
  EXPECT_EQ(ev[6].Meta.json().value("decision", ""), "allow");
}

TEST_F(KernelTest, TheDecisionAndResultRecordsCarryExactlyTheCallsFacts) {
  struct Case {
    std::string id;
    std::string name;
    Json input;
    std::optional<std::string_view> decision_meta;  // nullopt: no "policy_decision"
    std::string_view result_meta;
  };
  const Case kCases[] = {
      {"a", "exec", Json{{"command", "echo out"}},
       R"({"decision":"allow","id":"a","reason":"exec_mode=allow"})",
       R"({"decision":"allow","id":"a","reason":"exec_mode=allow","status":"ok","tool":"exec"})"},
      // Rejected arguments were decided by no rule: the reason is null in the
      // decision and absent from the result.
      {"b", "exec", Json{{"command", 5}},
       R"({"decision":"rejected_bad_arguments","id":"b","reason":null})",
       R"({"decision":"rejected_bad_arguments","id":"b","status":"error","tool":"exec"})"},
      {"c", "Bash", Json{{"cmd", "true"}},
       R"({"decision":"allow","id":"c","reason":"exec_mode=allow"})",
       R"({"decision":"allow","id":"c","reason":"exec_mode=allow","shim":"normalized",)"
       R"("shim_from":"Bash","status":"ok","tool":"Bash"})"},
      {"d", "read_file", Json{{"path", "absent.txt"}}, std::nullopt,
       R"({"id":"d","status":"error","tool":"read_file"})"},
  };
  std::vector<ToolUse> uses;
  for (const Case& c : kCases) uses.push_back(use(c.id, c.name, c.input));
  provider_.then(tools(uses));
  provider_.then(text("ok"));
  ASSERT_TRUE(handle("run them").has_value());

  std::vector<eventlog::Event> ev = events();
  size_t i = 4;  // after the user message, context, request and response
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    ASSERT_LT(i + 1, ev.size());
    EXPECT_EQ(ev[i++].Kind, "tool_call");
    if (c.decision_meta) {
      EXPECT_EQ(ev[i].Kind, "policy_decision");
      EXPECT_EQ(ev[i].Text, c.name);
      EXPECT_EQ(ev[i++].Meta.json(), Json::parse(*c.decision_meta));
    }
    ASSERT_LT(i, ev.size());
    EXPECT_EQ(ev[i].Kind, "tool_result");
    EXPECT_EQ(ev[i++].Meta.json(), Json::parse(c.result_meta));
  }
}

// An approver that gives one answer and counts the questions.
class FixedApprover final : public policy::Approver {
 public:
  explicit FixedApprover(policy::Answer answer) : answer_(answer) {}
  policy::Verdict Approve(std::string_view, std::string_view) override {
    ++asked;
    return answer_;
  }
  int asked = 0;

 private:
  policy::Answer answer_;
};

// A failed turn tells its channel whether a tool of it ran, so that a channel
// never hands the message to the agent again after a command ran.
TEST_F(KernelTest, AFailedTurnSaysWhetherAToolRan) {
  using policy::Answer;
  struct Case {
    std::string name;
    std::string mode;
    std::vector<ToolUse> uses;  // the model's first reply; none: it fails at once
    std::optional<Answer> answer;
    bool cancel_after_reply;
    bool want_started;
  };
  const Case kCases[] = {
      {"no tool call", "allow", {}, std::nullopt, false, false},
      {"a command that ran",
       "allow",
       {use("a", "exec", Json{{"command", "touch ran"}})},
       std::nullopt,
       false,
       true},
      {"a command that failed",
       "allow",
       {use("a", "exec", Json{{"command", "exit 3"}})},
       std::nullopt,
       false,
       true},
      {"a file written",
       "allow",
       {use("a", "write_file", Json{{"path", "f.txt"}, {"content", "x"}})},
       std::nullopt,
       false,
       true},
      {"a command the policy refused",
       "deny",
       {use("a", "exec", Json{{"command", "touch ran"}})},
       std::nullopt,
       false,
       false},
      {"a command the operator refused",
       "ask",
       {use("a", "exec", Json{{"command", "touch ran"}}),
        use("b", "exec", Json{{"command", "touch ran"}})},
       Answer::kDenied,
       false,
       false},
      {"a command nobody approved",
       "ask",
       {use("a", "exec", Json{{"command", "touch ran"}})},
       Answer::kExpired,
       false,
       false},
      {"a call with bad arguments",
       "allow",
       {use("a", "exec", Json{{"cmd2", 1}, {"x", 2}})},
       std::nullopt,
       false,
       false},
      {"a refused command, then one that ran",
       "allow",
       {use("a", "exec", Json{{"command", "echo shutdown"}}),
        use("b", "exec", Json{{"command", "touch ran"}})},
       std::nullopt,
       false,
       true},
      {"calls the stop kept from running",
       "allow",
       {use("a", "exec", Json{{"command", "touch ran"}})},
       std::nullopt,
       true,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kernel_.reset();
    cfg_.Policy.ExecMode = c.mode;
    Context ctx = Context().withCancel();
    if (!c.uses.empty()) {
      provider_.then([&c, ctx](const Context&, const Call&) -> Result<Response> {
        if (c.cancel_after_reply) ctx.cancel();
        return tools(c.uses);
      });
    }
    provider_.then([](const Context&, const Call&) -> Result<Response> {
      return std::unexpected(Error("scripted: overloaded"));
    });
    std::optional<FixedApprover> approver;
    if (c.answer) approver.emplace(*c.answer);
    TurnOutcome turn =
        kernel().HandleWithApprover(ctx, "cli:local", "go", approver ? &*approver : nullptr);
    ASSERT_FALSE(turn.reply.has_value());
    EXPECT_EQ(turn.tool_started, c.want_started);
    EXPECT_EQ(events().back().Text, incompleteTurnText(turn.reply.error().message()));
  }
}

// Once one question of a turn is not approved, the turn's later commands are
// refused without asking; the log says who decided each.
TEST_F(KernelTest, AfterAQuestionIsNotApprovedTheTurnAsksNoMore) {
  using policy::Answer;
  struct Case {
    Answer answer;
    std::string first_decision, first_reason;
  };
  const Case kCases[] = {
      {Answer::kDenied, "denied_by_operator", "exec_mode=ask"},
      {Answer::kExpired, "denied_no_approver", "expired"},
      {Answer::kCancelled, "denied_no_approver", "cancelled: zelko is stopping"},
      {Answer::kUnavailable, "denied_no_approver",
       "exec_mode=ask but no operator approval channel is available"},
  };
  const std::map<Answer, std::string> kEnded = {
      {Answer::kDenied, "denied by the operator"},
      {Answer::kExpired, "expired"},
      {Answer::kCancelled, "cancelled: zelko is stopping"},
      {Answer::kUnavailable, "unavailable"},
  };
  cfg_.Policy.ExecMode = "ask";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.first_reason);
    const std::string session = "telegram:" + std::to_string(static_cast<int>(c.answer));
    // The later reply of the same turn is not asked about either.
    provider_.then(tools({use("a", "exec", Json{{"command", "touch a"}}),
                          use("b", "exec", Json{{"command", "touch b"}}),
                          use("c", "read_file", Json{{"path", "nothing"}})}));
    provider_.then(tools({use("d", "exec", Json{{"command", "touch d"}})}));
    provider_.then(text("ok"));
    FixedApprover approver(c.answer);
    TurnOutcome turn = kernel().HandleWithApprover(ctx_, session, "go", &approver);
    ASSERT_TRUE(turn.reply.has_value());
    EXPECT_EQ(approver.asked, 1);
    std::vector<std::pair<std::string, std::string>> decisions;
    for (const eventlog::Event& e : events(session)) {
      if (e.Kind != "policy_decision") continue;
      decisions.emplace_back(e.Meta.json().value("decision", ""),
                             e.Meta.json().value("reason", ""));
    }
    const std::string not_asked =
        "not asked: an earlier approval in this turn was " + kEnded.at(c.answer);
    EXPECT_THAT(decisions, ElementsAre(std::pair(c.first_decision, c.first_reason),
                                       std::pair(std::string("denied_no_approver"), not_asked),
                                       std::pair(std::string("denied_no_approver"), not_asked)));
    for (const char* f : {"ws/a", "ws/b", "ws/d"}) EXPECT_FALSE(pathExists(tmp_.file(f)));
  }
  // Approved questions keep being asked.
  provider_.then(tools({use("a", "exec", Json{{"command", "touch a"}}),
                        use("b", "exec", Json{{"command", "touch b"}})}));
  provider_.then(text("ok"));
  FixedApprover approves(Answer::kApproved);
  ASSERT_TRUE(kernel().HandleWithApprover(ctx_, "cli:local", "go", &approves).reply.has_value());
  EXPECT_EQ(approves.asked, 2);
  EXPECT_TRUE(pathExists(tmp_.file("ws/b")));
}

// A reply asking for more calls than the bound: the first ones run, the rest
// are logged and answered as not run, so the model still gets one outcome
// per call.
TEST_F(KernelTest, RunsAtMostTheBoundOfToolCallsOfOneReply) {
  const size_t asked = kMaxToolCallsPerReply + 8;
  std::vector<ToolUse> uses;
  for (size_t i = 0; i < asked; ++i) {
    uses.push_back(use("t" + std::to_string(i), "exec", Json{{"command", "echo x >> count"}}));
  }
  provider_.then(tools(uses));
  provider_.then(text("ok"));
  TurnOutcome turn = kernel().HandleWithApprover(ctx_, "cli:local", "go", nullptr);
  ASSERT_TRUE(turn.reply.has_value());
  std::string ran;
  for (size_t i = 0; i < kMaxToolCallsPerReply; ++i) ran += "x\n";
  EXPECT_EQ(tmp_.read("ws/count"), ran);
  size_t calls = 0, results = 0, not_run = 0;
  for (const eventlog::Event& e : events()) {
    calls += e.Kind == "tool_call";
    results += e.Kind == "tool_result";
    if (e.Kind == "tool_result" &&
        e.Text ==
            "tool call not run: the reply asked for more than 32 tool calls; only the first "
            "32 were run") {
      ++not_run;
      EXPECT_EQ(e.Meta.json().value("status", ""), "error");
    }
  }
  EXPECT_EQ(calls, asked);
  EXPECT_EQ(results, asked);
  EXPECT_EQ(not_run, asked - kMaxToolCallsPerReply);
  ASSERT_EQ(provider_.calls().size(), 2u);
  EXPECT_EQ(provider_.calls()[1].messages.back().ToolOutcomes.size(), asked);
}

TEST_F(KernelTest, ARepairedCallIsRecordedAsTheModelSentIt) {
  // The command came under a misspelt argument name; the registry repairs and
  // runs it, so the record must still show it.
  provider_.then(tools({use("e", "exec", Json{{"cmd", "echo repaired"}})}));
  provider_.then(text("ok"));
  ASSERT_TRUE(handle("run").has_value());
  std::vector<eventlog::Event> ev = events();
  ASSERT_GT(ev.size(), 6u);
  EXPECT_EQ(ev[4].Text, "cmd=echo repaired");
  EXPECT_EQ(ev[6].Text, "repaired\n");
  EXPECT_EQ(ev[6].Meta.json().value("shim", ""), "normalized");
}

TEST(SummarizeToolInputTest, FollowsTheToolsArguments) {
  struct Case {
    std::string name;
    std::optional<Json> input;
    std::string want;
  };
  const Case kCases[] = {
      {"exec", Json{{"command", "ls -l"}}, "ls -l"},
      {"exec", Json{{"cmd", "ls"}}, "cmd=ls"},
      {"exec", Json{{"command", 5}}, "command=5"},
      {"read_file", Json{{"path", "a.txt"}}, "a.txt"},
      {"remember", Json{{"note", "likes tea"}}, "likes tea"},
      {"write_file", Json{{"path", "f"}, {"content", "héllo"}}, "f (6 bytes)"},
      {"write_file", Json{{"path", "f"}, {"content", 3}}, "f"},
      {"write_file", Json{{"file", "f"}, {"text", "x"}}, "file=f text=x"},
      {"search", Json{{"q", "cats"}, {"limit", 3}, {"deep", true}}, "deep=true limit=3 q=cats"},
      {"search", Json{{"nested", {{"b", 1}, {"a", nullptr}}}}, "nested=map[a:<nil> b:1]"},
      {"search", Json::object(), ""},
      {"exec", std::nullopt, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + " " + (c.input ? c.input->dump() : "absent"));
    EXPECT_EQ(summarizeToolInput(c.name, c.input), c.want);
  }
}

TEST(SummarizeToolInputTest, CutsLongKeysAndValuesOfTheFallbackPieces) {
  const std::string content(100000, 'x');
  std::string accented;  // 2-byte characters: byte 100 falls inside none, 101 inside one
  for (int i = 0; i < 60; ++i) accented += "é";
  const std::string long_key(150, 'k');
  struct Case {
    std::string name;
    Json input;
    std::string want;
  };
  const Case kCases[] = {
      // A misspelt path: the content must not follow into the record.
      {"write_file", Json{{"file", "notes.txt"}, {"content", content}},
       "content=" + std::string(100, 'x') + "…[100000 bytes] file=notes.txt"},
      {"search", Json{{"q", std::string(100, 'y')}}, "q=" + std::string(100, 'y')},
      {"search", Json{{"q", std::string(101, 'y')}}, "q=" + std::string(100, 'y') + "…[101 bytes]"},
      {"search", Json{{"q", "a" + accented}}, "q=a" + accented.substr(0, 98) + "…[121 bytes]"},
      {"search", Json{{long_key, 1}}, std::string(100, 'k') + "…[150 bytes]=1"},
      {"exec", Json{{"command", Json::array({content})}},
       "command=[" + std::string(99, 'x') + "…[100002 bytes]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + " " + c.want.substr(0, 20));
    EXPECT_EQ(summarizeToolInput(c.name, c.input), c.want);
  }
}

TEST(SummarizeToolInputTest, KeepsAtMostSixteenPieces) {
  Json input = Json::object();
  for (int i = 0; i < 1000; ++i) input[fmt::format("k{:04}", i)] = i;
  const std::string got = summarizeToolInput("search", input);
  EXPECT_TRUE(got.starts_with("k0000=0 k0001=1 ")) << got;
  EXPECT_TRUE(got.ends_with(" k0015=15 …[984 more]")) << got;
}

TEST_F(KernelTest, ChargesTheEstimateWhenTheProviderReportsNoUsage) {
  provider_.then(text("twelve chars", 0, 0));
  ASSERT_TRUE(handle("hi").has_value());
  std::vector<eventlog::Event> ev = events();
  const int64_t estimate = static_cast<int64_t>(ev[2].Meta.json().at("tokens").get<double>());
  EXPECT_EQ(ledger_->Status().tokens, estimate + ctxbudget::EstimateTokens("twelve chars"));
}

// Usage no call can have had is charged as if it had not been reported,
// side by side; the provider's figures stay in the log as it sent them.
TEST_F(KernelTest, ImpossibleUsageIsChargedByEstimate) {
  const std::string answer = "twelve chars";
  const int64_t out_estimate = ctxbudget::EstimateTokens(answer);
  struct Case {
    int64_t in, out;
    bool in_estimated, out_estimated;  // else the reported count is charged
  };
  const Case kCases[] = {
      {-9'000'000'000'000, 50, true, false},
      {40, -50, false, true},
      {-50, -50, true, true},
      {0, -5, true, true},  // nothing possible reported: as no usage at all
      {INT64_MIN, INT64_MIN, true, true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.in << " " << c.out);
    const std::string session = "s" + std::to_string(n++);
    kernel();  // builds the ledger
    const int64_t before = ledger_->Status().tokens;
    provider_.then(text(answer, c.in, c.out));
    ASSERT_TRUE(handle("hi", session).has_value());
    std::vector<eventlog::Event> ev = events(session);
    const int64_t estimate = static_cast<int64_t>(ev[2].Meta.json().at("tokens").get<double>());
    EXPECT_EQ(ev[3].Meta.json().at("input_tokens").get<double>(), static_cast<double>(c.in));
    const int64_t want =
        (c.in_estimated ? estimate : c.in) + (c.out_estimated ? out_estimate : c.out);
    EXPECT_EQ(ledger_->Status().tokens - before, want);
  }
}

// Counts near the top of int64 saturate every sum instead of wrapping to a
// negative total: the day is then over its cap, and stays so.
TEST_F(KernelTest, HugeUsageSaturatesAndTheCapsHold) {
  cfg_.Limits.DailyTokens = 1'000'000;
  cfg_.Limits.ShowMeter = true;
  constexpr int64_t kHuge = 9'000'000'000'000'000'000;
  provider_.then(tools({use("t1", "remember", {{"note", "x"}})}));
  provider_.then(text("ok", kHuge, kHuge));
  provider_.always(text("never", kHuge, kHuge));
  Result<std::string> first = handle("hi");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(ledger_->Status().tokens, INT64_MAX);
  EXPECT_THAT(*first, ::testing::HasSubstr("today 9223372036854.8M tok/1M"));
  std::vector<eventlog::Event> ev = events();
  bool overshoot = false;
  for (const eventlog::Event& e : ev) {
    if (e.Kind == "error" && e.Text.starts_with("budget estimate overshoot")) {
      overshoot = true;
      EXPECT_EQ(e.Meta.json().at("actual_tokens").get<double>(), static_cast<double>(INT64_MAX));
    }
  }
  EXPECT_TRUE(overshoot);
  // The next turn is refused before any call.
  const size_t calls = provider_.calls().size();
  Result<std::string> second = handle("again");
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(*second, ::testing::HasSubstr("[stopped: daily token cap reached"));
  EXPECT_EQ(provider_.calls().size(), calls);
}

TEST_F(KernelTest, LogsAnOvershootOnlyAboveTwiceTheEstimate) {
  // The model answers with usage a multiple of the pre-call figure, which it
  // computes as the kernel does: the estimate of the request plus the output
  // reservation. The kernel's own figure is checked against the log.
  struct Case {
    int64_t factor;
    bool overshoot;
  };
  for (Case c : {Case{5, true}, Case{2, false}}) {
    SCOPED_TRACE(c.factor);
    const std::string session = "s" + std::to_string(c.factor);
    int64_t predicted = 0;
    provider_.then([&](const Context&, const Call& call) -> Result<Response> {
      int64_t tokens = ctxbudget::EstimateTokens(call.system);
      for (const Message& m : call.messages) tokens += ctxbudget::estimateMessage(m);
      // The tool definitions' share is what remains of the logged figure.
      auto ev = eventlog::Read(cfg_.DataDir, session);
      const int64_t logged =
          static_cast<int64_t>(ev->back().Meta.json().at("tokens").get<double>());
      EXPECT_GT(logged, tokens);
      predicted = logged + call.max_tokens;
      return Response{"ok", {}, "end_turn", c.factor * predicted - 100, 100};
    });
    ASSERT_TRUE(handle("hi", session).has_value());
    std::vector<eventlog::Event> ev = events(session);
    bool found = false;
    for (const eventlog::Event& e : ev) {
      if (e.Kind != "error") continue;
      found = true;
      EXPECT_EQ(e.Text,
                "budget estimate overshoot: provider usage far exceeded the pre-call estimate");
      EXPECT_EQ(e.Meta.json().at("estimated_tokens").get<double>(), predicted);
      EXPECT_EQ(e.Meta.json().at("actual_tokens").get<double>(), c.factor * predicted);
      EXPECT_EQ(e.Meta.json().at("overshoot_ratio").get<double>(), 5.0);
    }
    EXPECT_EQ(found, c.overshoot);
  }
}

TEST_F(KernelTest, ASpendCapStopsTheTurnBeforeAnyProviderCall) {
  cfg_.Limits.DailyTokens = 100;  // far less than one call's reservation
  Result<std::string> reply = handle("hi");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(provider_.calls().empty());
  EXPECT_TRUE(reply->starts_with("\n[stopped: "));
  EXPECT_TRUE(reply->ends_with(" \u2014 raise the cap in config or wait for the daily reset]"));
  std::vector<eventlog::Event> ev = events();
  EXPECT_EQ(ev[ev.size() - 2].Kind, "error");
  EXPECT_TRUE(ev[ev.size() - 2].Text.starts_with("spend cap reached: "));
  EXPECT_EQ(ev.back().Kind, "assistant_message");
}

TEST_F(KernelTest, AProviderErrorEndsTheTurnAndIsSeenByTheNextOne) {
  provider_.then([](const Context&, const Call&) -> Result<Response> {
    return std::unexpected(Error("scripted: overloaded"));
  });
  Result<std::string> reply = handle("first");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "scripted: overloaded");
  std::vector<eventlog::Event> ev = events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2].Kind, "error");
  EXPECT_EQ(ev[ev.size() - 2].Text, "scripted: overloaded");
  EXPECT_EQ(ev.back().Kind, "assistant_message");
  EXPECT_EQ(ev.back().Text, "[turn did not complete: scripted: overloaded]");

  provider_.then(text("recovered"));
  ASSERT_TRUE(handle("second").has_value());
  const std::vector<Message> sent = provider_.calls().back().messages;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].Text, "[turn did not complete: scripted: overloaded]");
}

TEST_F(KernelTest, TurnsOfOneSessionRunOneAfterAnother) {
  // The first turn's model call blocks until the second turn has been
  // started; the second must still see the first's reply.
  std::mutex mu;
  std::condition_variable cv;
  bool second_started = false;
  provider_.then([&](const Context&, const Call&) -> Result<Response> {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return second_started; });
    return text("first reply");
  });
  provider_.then(text("second reply"));
  kernel();
  std::thread first([&] { EXPECT_TRUE(handle("one").has_value()); });
  // Wait until the first turn is inside the model call.
  while (provider_.calls().empty()) std::this_thread::yield();
  std::thread second([&] { EXPECT_TRUE(handle("two").has_value()); });
  {
    std::lock_guard lock(mu);
    second_started = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  std::vector<Call> calls = provider_.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].messages.size(), 3u);
  EXPECT_EQ(calls[1].messages[1].Text, "first reply");
  EXPECT_EQ(calls[1].messages[2].Text, "two");
}

TEST_F(KernelTest, TheConversationStartsWithAUserMessageAndMergesRepeatedRoles) {
  // A failed turn leaves two user messages in a row; the oldest kept turn may
  // be an assistant turn once older ones are dropped.
  provider_.then([](const Context&, const Call&) -> Result<Response> {
    return std::unexpected(Error("scripted: down"));
  });
  ASSERT_FALSE(handle("lost").has_value());
  provider_.then(text("back"));
  ASSERT_TRUE(handle("again").has_value());
  const std::vector<Message> sent = provider_.calls().back().messages;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Role, "user");
  EXPECT_EQ(sent[1].Role, "assistant");
  EXPECT_EQ(sent[2].Text, "again");
}

TEST_F(KernelTest, RememberWritesToTheSessionsNamespaceWhenNoneIsConfigured) {
  provider_.then(tools({use("m", "remember", Json{{"note", "likes green tea"}})}));
  provider_.then(text("noted"));
  ASSERT_TRUE(handle("remember this", "telegram:42").has_value());
  EXPECT_NE(store_->Read("telegram:42").find("likes green tea"), std::string::npos);
  // The next turn of that session sees it in its system text.
  provider_.then(text("yes"));
  ASSERT_TRUE(handle("what do I like?", "telegram:42").has_value());
  EXPECT_NE(provider_.calls().back().system.find("likes green tea"), std::string::npos);
}

TEST_F(KernelTest, ACancelledTurnRunsNoFurtherTool) {
  // The operator stops the agent while the model is answering with a command.
  const std::string marker = tmp_.file("ws/ran");
  provider_.then([&](const Context& ctx, const Call&) -> Result<Response> {
    ctx.cancel();
    return tools({use("e", "exec", Json{{"command", "touch ran"}})});
  });
  Context ctx = Context().withCancel();
  Result<std::string> reply = kernel().Handle(ctx, "cli:local", "go");
  EXPECT_FALSE(pathExists(marker));
  std::vector<eventlog::Event> ev = events();
  bool saw_result = false;
  for (const eventlog::Event& e : ev) {
    if (e.Kind != "tool_result") continue;
    saw_result = true;
    EXPECT_EQ(e.Text, "tool call not run: the turn was cancelled");
    EXPECT_EQ(e.Meta.json().value("status", ""), "error");
  }
  EXPECT_TRUE(saw_result);
  // The next provider call sees the cancelled context and fails the turn.
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "context canceled");
}

TEST_F(KernelTest, AnOverLongMessageReachesTheModelCut) {
  cfg_.Agent.ContextBudgetTokens = 2000;
  provider_.then(text("seen"));
  const std::string huge(100000, 'x');
  ASSERT_TRUE(handle(huge).has_value());
  const std::vector<Message> sent = provider_.calls().at(0).messages;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].Text.starts_with("xxxxxxxx"));
  EXPECT_TRUE(sent[0].Text.ends_with("\n[...truncated to fit context budget...]"));
  std::vector<eventlog::Event> ev = events();
  for (const eventlog::Event& e : ev) {
    if (e.Kind == "context_trim") {
      EXPECT_EQ(e.Meta.json().value("what", ""), "latest_message");
    }
    if (e.Kind == "provider_request") {
      EXPECT_LE(e.Meta.json().at("tokens").get<double>(), 2000);
    }
  }
}

TEST_F(KernelTest, ABudgetTooSmallForTheToolDefinitionsStopsTheTurn) {
  cfg_.Agent.ContextBudgetTokens = 100;
  Result<std::string> reply = handle("hi");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "\n[stopped: could not fit the conversation within the context budget]");
  EXPECT_TRUE(provider_.calls().empty());
  std::vector<eventlog::Event> ev = events();
  EXPECT_EQ(ev[ev.size() - 2].Text, "context budget exceeded after compaction; stopping turn");
  EXPECT_EQ(ev[ev.size() - 2].Meta.json().value("budget", 0.0), 100);
}

TEST_F(KernelTest, TheMeterLineFollowsTheReplyButIsNotLogged) {
  cfg_.Limits.ShowMeter = true;
  provider_.then(text("answer", 1200, 300));
  Result<std::string> reply = handle("hi");
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->starts_with("answer\n"));
  EXPECT_EQ(reply->substr(7), ledger_->Meter("cli:local", 1200, 300));
  EXPECT_EQ(events().back().Text, "answer");
}

TEST_F(KernelTest, AnUnreadableSessionFailsEveryTurnAfterLoggingTheMessage) {
  provider_.then(text("first"));
  ASSERT_TRUE(handle("one").has_value());
  // Corrupt a line in the body of the file.
  const std::string path = eventlog::sessionPath(cfg_.DataDir, "cli:local");
  std::string body = tmp_.read(path.substr(tmp_.path().size() + 1));
  body.insert(0, "not json\n");
  tmp_.write(path.substr(tmp_.path().size() + 1), body);
  kernel_.reset();
  Result<std::string> reply = handle("two");
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(provider_.calls().size(), 1u);
}

// Writes down what a turn tells its observer, one line per call.
class RecordingObserver final : public TurnObserver {
 public:
  void ProviderCallStarted() override { seen.push_back("call started"); }
  void BackingOff(std::chrono::nanoseconds wait) override {
    seen.push_back(fmt::format("backing off {}ms",
                               std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  }
  void ProviderCallFinished() override { seen.push_back("call finished"); }
  void ToolCallFinished(const ToolActivity& c) override {
    seen.push_back(fmt::format("tool {} [{}] {} {} {:?}", c.tool, c.summary, c.decision,
                               c.is_error ? "error" : "ok", c.content));
  }
  std::vector<std::string> seen;
};

TEST_F(KernelTest, TheObserverHearsEachProviderCallItsBackOffAndEveryToolCall) {
  cfg_.Policy.ExecMode = "allow";
  provider_.then([](const Context&, const Call&) -> Result<Response> {
    // A retry inside the provider call, as the HTTP retry announces it.
    provider::BackoffListener::announce(std::chrono::milliseconds(1500));
    return tools({use("a", "exec", Json{{"command", "echo out"}}),
                  use("b", "exec", Json{{"command", "rm -rf /"}}),
                  use("c", "remember", Json{{"note", "kept"}})});
  });
  provider_.then(text("done"));
  RecordingObserver seen;
  TurnOutcome outcome = kernel().HandleWithApprover(ctx_, "cli:local", "go", nullptr, &seen);
  ASSERT_TRUE(outcome.reply.has_value()) << outcome.reply.error().message();
  using ::testing::StartsWith;
  EXPECT_THAT(seen.seen,
              ElementsAre("call started", "backing off 1500ms", "call finished",
                          "tool exec [echo out] allow ok \"out\\n\"",
                          StartsWith("tool exec [rm -rf /] deny error \"Command denied by policy"),
                          StartsWith("tool remember [kept]  ok "), "call started", "call finished"));
  // The tool calls' records say what the observer was told.
  std::vector<eventlog::Event> ev = events();
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(),
                          [](const eventlog::Event& e) { return e.Kind == "tool_call"; }),
            3);
}

TEST_F(KernelTest, AFailedProviderCallStillEndsItsWatch) {
  provider_.then([](const Context&, const Call&) -> Result<Response> {
    return std::unexpected(Error("scripted: overloaded"));
  });
  RecordingObserver seen;
  TurnOutcome outcome = kernel().HandleWithApprover(ctx_, "cli:local", "go", nullptr, &seen);
  ASSERT_FALSE(outcome.reply.has_value());
  EXPECT_THAT(seen.seen, ElementsAre("call started", "call finished"));
  // Outside a provider call nobody hears a back-off.
  provider::BackoffListener::announce(std::chrono::seconds(1));
  EXPECT_EQ(seen.seen.size(), 2u);
}

// Two installations side by side, given the same messages and the same
// changes to their session files: one kernel lives through every turn (and
// keeps its history between them), the other is built anew for each turn
// (and reads the whole log). The model must be asked the same things, and
// the context record must say the same, whatever happened to the file in
// between: records appended by another writer, the file cut back in place,
// replaced by a shorter copy, or left with a torn last line.
TEST(KernelHistoryTest, AKernelThatLivesOnAsksWhatAFreshKernelAsks) {
  struct Side {
    testing::TempDir tmp;
    config::Config cfg;
    ScriptedProvider provider;
    std::unique_ptr<memory::Store> store;
    std::unique_ptr<policy::Engine> engine;
    std::unique_ptr<tools::Registry> registry;
    std::unique_ptr<Kernel> kernel;
    std::string path;

    Side() {
      cfg = config::Default();
      cfg.DataDir = tmp.file("data");
      cfg.Agent.WorkspaceDir = tmp.file("ws");
      cfg.Agent.ContextBudgetTokens = 1600;
      mkdirAll(cfg.Agent.WorkspaceDir);
      store = memory::Store::New(cfg.DataDir, cfg.Agent.MemoryMaxBytes);
      engine = std::make_unique<policy::Engine>(policy::Engine(cfg.Policy, {cfg.DataDir}));
      registry = tools::Registry::New(*engine, *store, cfg.Agent,
                                        tools::Confinement::New({cfg.DataDir}, true));
      path = eventlog::sessionPath(cfg.DataDir, "cli:local");
    }
    Kernel& fresh() { return *(kernel = Kernel::New(cfg, provider, *registry, *store, nullptr)); }
    std::vector<std::string> lines() {
      std::vector<std::string> out;
      std::string body = *readFile(path);
      for (size_t at = 0; at < body.size();) {
        size_t nl = body.find('\n', at);
        if (nl == std::string::npos) nl = body.size();
        out.push_back(body.substr(at, nl - at));
        at = nl + 1;
      }
      return out;
    }
    void append(const std::string& bytes) {
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND));
      ASSERT_TRUE(writeAll(fd.get(), bytes));
    }
    std::string firstLines(size_t n) {
      std::string out;
      std::vector<std::string> all = lines();
      for (size_t i = 0; i < n && i < all.size(); ++i) out += all[i] + "\n";
      return out;
    }
  };
  Side living, fresh;
  Kernel& lives = living.fresh();

  std::mt19937_64 rng(424242);
  auto pick = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  auto words = [&](int64_t bytes) {
    std::string t;
    while (static_cast<int64_t>(t.size()) < bytes) t += pick(0, 5) == 0 ? "\xc3\xa9 " : "word ";
    return t;
  };
  int restarts = 0;
  int dropping = 0;
  for (int turn = 0; turn < 120; ++turn) {
    SCOPED_TRACE(turn);
    if (turn > 0) {
      const int64_t change = pick(0, 9);
      if (change <= 2) {  // another writer appends whole records
        const std::string line = fmt::format(
            R"({{"t":"2026-01-01T09:05:31Z","seq":{},"session":"cli:local","kind":"{}","text":"{}"}})",
            1000 + turn, pick(0, 1) == 0 ? "user_message" : "assistant_message",
            words(pick(0, 900)));
        living.append(line + "\n");
        fresh.append(line + "\n");
      } else if (change == 3 || change == 4) {  // cut back to a line boundary
        const size_t keep = static_cast<size_t>(pick(0, static_cast<int64_t>(living.lines().size())));
        const bool in_place = change == 3;
        for (Side* side : {&living, &fresh}) {
          std::string head = side->firstLines(keep);
          if (in_place) {
            ASSERT_EQ(::truncate(side->path.c_str(), static_cast<off_t>(head.size())), 0);
          } else {
            side->tmp.write("copy.jsonl", head);
            ASSERT_EQ(::rename(side->tmp.file("copy.jsonl").c_str(), side->path.c_str()), 0);
          }
        }
        ++restarts;
      } else if (change == 6) {  // cut back, then grown past the old length by another writer
        const size_t keep = static_cast<size_t>(pick(0, static_cast<int64_t>(living.lines().size())));
        const size_t old_size = living.firstLines(living.lines().size()).size();
        for (Side* side : {&living, &fresh}) {
          ASSERT_EQ(::truncate(side->path.c_str(),
                               static_cast<off_t>(side->firstLines(keep).size())),
                    0);
        }
        std::string grown;
        while (living.firstLines(keep).size() + grown.size() <= old_size + 200) {
          grown += fmt::format(
              R"({{"t":"2026-01-01T09:05:31Z","seq":1,"session":"cli:local","kind":"{}","text":"{}"}})",
              pick(0, 1) == 0 ? "user_message" : "assistant_message", words(pick(0, 900)));
          grown += "\n";
        }
        living.append(grown);
        fresh.append(grown);
        ++restarts;
      } else if (change == 5) {  // a torn last line, cut off by the next turn's open
        living.append("{\"t\":\"2026");
        fresh.append("{\"t\":\"2026");
      }
    }
    const std::string message = words(pick(0, 1) == 0 ? pick(1, 40) : pick(100, 3000));
    const Response answer = text(words(pick(0, 2000)));
    living.provider.then(answer);
    fresh.provider.then(answer);
    ASSERT_TRUE(lives.Handle(Context(), "cli:local", message).has_value());
    ASSERT_TRUE(fresh.fresh().Handle(Context(), "cli:local", message).has_value());

    const Call a = living.provider.calls().back();
    const Call b = fresh.provider.calls().back();
    EXPECT_EQ(a.system, b.system);
    ASSERT_EQ(a.messages.size(), b.messages.size());
    for (size_t i = 0; i < a.messages.size(); ++i) {
      EXPECT_EQ(a.messages[i].Role, b.messages[i].Role);
      EXPECT_EQ(a.messages[i].Text, b.messages[i].Text);
    }
    auto assembled = [](Side& side) {
      auto read = eventlog::Read(side.cfg.DataDir, "cli:local");
      EXPECT_TRUE(read.has_value());
      Json meta;
      for (const eventlog::Event& e : *read) {
        if (e.Kind == "context_assembled") meta = e.Meta.json();
      }
      return meta;
    };
    const Json meta = assembled(living);
    EXPECT_EQ(meta, assembled(fresh));
    if (meta.value("dropped_turns", 0) > 0) ++dropping;
  }
  // The comparison means something only if the file was changed under the
  // living kernel, and the history outgrew the budget, often enough.
  EXPECT_GT(restarts, 10);
  EXPECT_GT(dropping, 30);  // the file was changed under the living kernel often enough
}

}  // namespace
}  // namespace zelko::kernel
