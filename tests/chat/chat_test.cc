// `zelko chat` end to end: the built binary with a temporary HOME talks to a
// loopback fake of each provider protocol. Plain runs feed standard input
// through a pipe; approvals, type-ahead and signals run on a real
// pseudo-terminal.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "tools/confinement.h"
#include "testing/confinement_status.h"
#include "testing/file_mode.h"
#include "testing/log_lines.h"
#include "testing/scripted_server.h"
#include "testing/loopback_server.h"
#include "testing/provider_replies.h"
#include "testing/pty_session.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace zelko {
namespace {

using zelko::testing::Reply;
using zelko::testing::ScriptedServer;
using testing::anthropicExec;
using testing::anthropicText;
using testing::openaiExec;
using testing::openaiText;
using testing::PtySession;
using testing::RunResult;

constexpr std::string_view kGreeting = "zelko \u2014 type a message, 'exit' to quit.\n";
constexpr const char* kCapableTerm = "xterm-256color";
constexpr const char* kSecret = "sk-ant-test-SECRET-0123456789";

class ChatTest : public ::testing::Test {
 protected:
  ChatTest() {
    data_dir_ = home_.file(".zelko");
    workspace_ = home_.file("ws");
  }

  // Writes the configuration: `settings` are merged over a test base.
  void writeConfig(const Json& settings) {
    Json cfg = {{"data_dir", data_dir_},
                {"agent", {{"workspace_dir", workspace_}, {"system_prompt", "You are a test."}}},
                {"limits", {{"show_meter", false}, {"daily_usd", 0}}},
                {"policy", {{"exec_mode", "allow"}}}};
    cfg.merge_patch(settings);
    home_.write(".zelko/config.json", cfg.dump(), 0600);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()}, {"ZELKO_ANTHROPIC_API_KEY", kSecret}};
  }

  RunResult chat(const std::string& input) {
    testing::RunOptions options = testing::withEnv(env());
    options.stdin_data = input;
    return testing::runZelko({"chat"}, options);
  }

  // chat(), run as uid 65534 when `unprivileged` (the test then runs as
  // root): HOME and everything in it is handed to that user first.
  RunResult chatAs(const std::string& input, bool unprivileged) {
    if (!unprivileged) return chat(input);
    EXPECT_EQ(::lchown(home_.path().c_str(), 65534, 65534), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
      EXPECT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
    testing::RunOptions options = testing::withEnv(env());
    options.stdin_data = input;
    return testing::runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                "--clear-groups", testing::zelkoBinary(), "chat"},
                               options);
  }

  std::vector<Json> records(const std::string& session_file = "cli:local.jsonl") {
    std::vector<Json> out;
    auto text = readFile(data_dir_ + "/sessions/" + session_file);
    EXPECT_TRUE(text.has_value());
    if (!text) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      out.push_back(Json::parse(text->substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }

  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const Json& r : records()) out.push_back(r.at("kind"));
    return out;
  }

  // No file under the data directory and no output holds the key.
  void expectNoSecretAnywhere(const RunResult& r) {
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);
    for (const std::string& name : {std::string("sessions/cli:local.jsonl"),
                                    std::string("ledger.json")}) {
      auto content = readFile(data_dir_ + "/" + name);
      if (content) {
        EXPECT_EQ(content->find(kSecret), std::string::npos) << name;
      }
    }
  }

  testing::TempDir home_;
  std::string data_dir_;
  std::string workspace_;
};

TEST_F(ChatTest, AnthropicTextTurnEndToEnd) {
  ScriptedServer server{anthropicText("Hello from the fake.")};
  writeConfig({{"anthropic", {{"base_url", server.url()}, {"model", "claude-sonnet-4-6"}}}});
  RunResult r = chat("hi there\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kGreeting) + "\n> \nHello from the fake.\n\n> \n");
  EXPECT_EQ(testing::logLines(r.err), std::vector{testing::confinementStatusLine(data_dir_)});

  ASSERT_EQ(server.count(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), kSecret);
  Json body = Json::parse(req.body);
  EXPECT_EQ(body.at("system"), "You are a test.");
  EXPECT_EQ(body.at("messages").size(), 1u);
  EXPECT_EQ(body.at("tools").size(), 4u);

  EXPECT_EQ(kinds(), (std::vector<std::string>{"user_message", "context_assembled",
                                               "provider_request", "provider_response",
                                               "assistant_message"}));
  RunResult verify = testing::runZelko({"verify", "cli:local"}, testing::withEnv(env()));
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;

  // The ledger holds the day's usage as the provider reported it.
  Json ledger = Json::parse(*readFile(data_dir_ + "/ledger.json"));
  EXPECT_EQ(ledger.dump().find("19"), ledger.dump().find("19"));  // present below
  EXPECT_NE(ledger.dump().find("19"), std::string::npos) << ledger.dump();
  expectNoSecretAnywhere(r);
}

TEST_F(ChatTest, OpenAICompatibleToolTurnEndToEnd) {
  ScriptedServer server{openaiExec("call_1", "echo from-the-shell"), openaiText("The shell said hi.")};
  writeConfig({{"provider", "openai-compat"},
               {"openai_compat", {{"base_url", server.url() + "/v1"}, {"model", "qwen3:8b"}}}});
  RunResult r = chat("run something\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kGreeting) + "\n> \nThe shell said hi.\n\n> \n");

  ASSERT_EQ(server.count(), 2u);
  auto requests = server.requests();
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_FALSE(requests[0].hasHeader("Authorization"));
  Json second = Json::parse(requests[1].body);
  const Json& last = second.at("messages").back();
  EXPECT_EQ(last.at("role"), "tool");
  EXPECT_EQ(last.at("tool_call_id"), "call_1");
  EXPECT_EQ(last.at("content"), "from-the-shell\n");

  EXPECT_EQ(kinds(), (std::vector<std::string>{
                         "user_message", "context_assembled", "provider_request",
                         "provider_response", "tool_call", "policy_decision", "tool_result",
                         "provider_request", "provider_response", "assistant_message"}));
  std::vector<Json> recs = records();
  EXPECT_EQ(recs[4].at("text"), "echo from-the-shell");
  EXPECT_EQ(recs[5].at("meta").at("decision"), "allow");
  EXPECT_EQ(recs[6].at("meta").at("status"), "ok");
  RunResult verify = testing::runZelko({"verify"}, testing::withEnv(env()));
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

TEST_F(ChatTest, HistoryCarriesAcrossTwoProcesses) {
  ScriptedServer server{anthropicText("first answer"), anthropicText("second answer")};
  writeConfig({{"anthropic", {{"base_url", server.url()}}}});
  ASSERT_EQ(chat("first question\n").exit_code, 0);
  ASSERT_EQ(chat("second question\n").exit_code, 0);
  ASSERT_EQ(server.count(), 2u);
  Json body = Json::parse(server.requests()[1].body);
  const Json& messages = body.at("messages");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].at("content").dump().find("first question") != std::string::npos, true);
  EXPECT_EQ(messages[1].at("role"), "assistant");
  EXPECT_NE(messages[1].dump().find("first answer"), std::string::npos);
}

TEST_F(ChatTest, AProviderErrorIsShownAndTheLoopGoesOn) {
  ScriptedServer server{Reply(400, R"({"type":"error","error":{"type":"invalid_request_error",)"
                                   R"("message":"bad"}})"),
                        anthropicText("fine now")};
  writeConfig({{"anthropic", {{"base_url", server.url()}}}});
  RunResult r = chat("one\ntwo\n");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(kGreeting) +
                       "\n> error: anthropic: HTTP 400: invalid_request_error: bad\n\n> \nfine "
                       "now\n\n> \n");
}

// A base URL may carry credentials of its own (a gateway's user and password,
// a key in the query). A transport error quotes the request URL; none of them
// may reach the error line, the session log or the history the model is sent
// next. The password is shorter than any secret searched for by value: only
// its place in the URL can hide it.
TEST_F(ChatTest, CredentialsInTheBaseUrlNeverLeak) {
  constexpr std::string_view kPassword = "hunter2";
  constexpr std::string_view kQueryKey = "Kq9z";
  const std::string closed = "http://alice:" + std::string(kPassword) +
                             "@127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  const std::vector<std::pair<std::string, Json>> kProviders = {
      {"anthropic", Json{{"anthropic", {{"base_url", closed + "?key=" + std::string(kQueryKey)}}}}},
      {"openai-compat",
       Json{{"provider", "openai-compat"},
            {"openai_compat", {{"base_url", closed + "/v1?api_key=" + std::string(kQueryKey)}}}}},
  };
  // As root and, where the test runs as root, as an ordinary user too.
  std::vector<bool> unprivileged = {false};
  if (::geteuid() == 0 && pathExists("/usr/bin/setpriv")) unprivileged.push_back(true);
  for (bool as_user : unprivileged) {
    for (const auto& [name, broken] : kProviders) {
      SCOPED_TRACE(name + (as_user ? " as uid 65534" : ""));
      ScriptedServer server{name == "anthropic" ? anthropicText("back again")
                                                : openaiText("back again")};
      std::filesystem::remove_all(data_dir_ + "/sessions");
      writeConfig(broken);
      RunResult r = chatAs("hello\n", as_user);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("error: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("http://****:****@127.0.0.1:"), std::string::npos) << r.out;
      const std::string log = readFile(data_dir_ + "/sessions/cli:local.jsonl").value_or("");
      EXPECT_NE(log.find("[turn did not complete: "), std::string::npos) << log;
      for (std::string_view secret : {kPassword, kQueryKey}) {
        EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
      }

      // The next turn, against a working endpoint, sends the failed turn's
      // closing text as history.
      Json working = broken;
      (name == "anthropic" ? working["anthropic"] : working["openai_compat"])["base_url"] =
          server.url() + (name == "anthropic" ? "" : "/v1");
      writeConfig(working);
      ASSERT_EQ(chatAs("again\n", as_user).exit_code, 0);
      ASSERT_EQ(server.count(), 1u);
      const std::string body = server.requests()[0].body;
      EXPECT_NE(body.find("[turn did not complete: "), std::string::npos) << body;
      EXPECT_NE(body.find("http://****:****@127.0.0.1:"), std::string::npos) << body;
      for (std::string_view secret : {kPassword, kQueryKey}) {
        EXPECT_EQ(body.find(secret), std::string::npos) << body;
      }
    }
  }
}

TEST_F(ChatTest, SpendCapStopsBeforeTheProviderIsCalled) {
  ScriptedServer server{anthropicText("never")};
  writeConfig({{"anthropic", {{"base_url", server.url()}}}, {"limits", {{"daily_tokens", 50}}}});
  RunResult r = chat("hi\n");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(server.count(), 0u);
  EXPECT_NE(r.out.find("[stopped: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" \u2014 raise the cap in config or wait for the daily reset]"),
            std::string::npos);
}

TEST_F(ChatTest, CredentialHints) {
  struct Case {
    std::string name;
    Json settings;
    std::map<std::string, std::string> env;
    int status;
    std::string err_start;
  };
  const std::string path = home_.file(".zelko/config.json");
  const Case kCases[] = {
      {"anthropic without a key",
       Json::object(),
       {},
       1,
       "zelko: no Anthropic API key set \u2014 export ZELKO_ANTHROPIC_API_KEY=sk-ant-\u2026 (or "
       "edit " +
           path +
           "), then run `zelko doctor`. To run keyless, use a local model (provider=openai-compat "
           "\u2192 Ollama).\n"},
      {"hosted openai-compatible endpoint without a key",
       {{"provider", "openai-compat"},
        {"openai_compat", {{"base_url", "https://eu.api.openai.com/v1"}}}},
       {},
       1,
       "zelko: no API key set for https://eu.api.openai.com/v1 \u2014 export "
       "ZELKO_OPENAI_COMPAT_API_KEY=\u2026 (or edit " +
           path + "). Local models (Ollama, llama.cpp) need no key.\n"},
      {"anthropic key from ANTHROPIC_API_KEY", Json::object(), {{"ANTHROPIC_API_KEY", kSecret}}, 0,
       ""},
      {"local openai-compatible server needs no key",
       {{"provider", "openai-compat"}},
       {},
       0,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.settings);
    std::map<std::string, std::string> env = c.env;
    env["HOME"] = home_.path();
    testing::RunOptions options = testing::withEnv(env);
    options.stdin_data = "";  // end of input at once: a started chat returns
    RunResult r = testing::runZelko({"chat"}, options);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, c.err_start);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out, std::string(kGreeting) + "\n> \n");
    }
  }
}

TEST_F(ChatTest, AWorkspaceThatCannotBeCreatedIsFatal) {
  home_.write("blocker", "a file where a directory must go");
  workspace_ = home_.file("blocker/ws");
  writeConfig(Json::object());
  RunResult r = chat("");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("blocker"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ChatTest, AWorkspaceLinkedIntoTheDataDirectoryIsRefused) {
  ASSERT_TRUE(mkdirAll(data_dir_ + "/inside").has_value());
  ASSERT_EQ(::symlink((data_dir_ + "/inside").c_str(), workspace_.c_str()), 0);
  writeConfig(Json::object());
  RunResult r = chat("");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("overlap"), std::string::npos) << r.err;
}

TEST_F(ChatTest, APriceWarningForADollarCapWithoutAPrice) {
  writeConfig({{"provider", "openai-compat"},
               {"openai_compat", {{"model", "my-local-model"}}},
               {"limits", {{"daily_usd", 5}}}});
  RunResult r = chat("");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("zelko: limits.daily_usd is set but no price is known for \"my-local-model\" "
                       "\u2014 the DOLLAR cap is inert. Set limits.input_usd_per_mtok / "
                       "output_usd_per_mtok, or use limits.daily_tokens.\n"),
            std::string::npos)
      << r.err;
  writeConfig({{"limits", {{"daily_usd", 5}}}});  // a known Anthropic price
  r = chat("");
  EXPECT_EQ(testing::logLines(r.err), std::vector{testing::confinementStatusLine(data_dir_)});
}

// One line at start says what the model's commands can reach.
TEST_F(ChatTest, SaysAtStartWhetherCommandsAreConfined) {
  struct Case {
    std::optional<std::string> value;  // of ZELKO_EXEC_CONFINEMENT; nullopt: unset
    std::vector<std::string> lines;
  };
  const std::string on = testing::confinementStatusLine(data_dir_);
  const Case kCases[] = {
      {std::nullopt, {on}},
      {"on", {on}},
      {"OFF",
       {"zelko: exec confinement is off (ZELKO_EXEC_CONFINEMENT=off): commands can reach " +
        data_dir_}},
      {"nope",
       {"zelko: ZELKO_EXEC_CONFINEMENT=\"nope\" is not understood (only off turns it off); exec "
        "confinement stays on",
        on}},
  };
  writeConfig(Json::object());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    std::map<std::string, std::string> environment = env();
    if (c.value) environment["ZELKO_EXEC_CONFINEMENT"] = *c.value;
    RunResult r = testing::runZelko({"chat"}, testing::withEnv(environment));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testing::logLines(r.err), c.lines);
    EXPECT_EQ(r.out, std::string(kGreeting) + "\n> \n");
  }
}

// A kernel that offers confinement which cannot be prepared would refuse
// every command while the chat looked fine: the chat does not start, and
// says why and how to run without confinement.
TEST_F(ChatTest, ConfinementThatCannotBePreparedStopsTheStart) {
  if (tools::landlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  home_.write("blocker", "a regular file where a directory is expected");
  data_dir_ = home_.file("blocker/.zelko");
  const std::string config_path = home_.file("etc/config.json");
  writeConfig(Json::object());
  ASSERT_TRUE(mkdirAll(home_.file("etc")).has_value());
  ASSERT_EQ(::rename(home_.file(".zelko/config.json").c_str(), config_path.c_str()), 0);
  std::map<std::string, std::string> environment = env();
  environment["ZELKO_CONFIG"] = config_path;

  RunResult r = testing::runZelko({"chat"}, testing::withEnv(environment));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::logLines(r.err),
            std::vector<std::string>{
                "zelko: exec confinement could not be prepared (open " + home_.file("blocker") +
                ": not a directory), so zelko does not start: fix the cause, or set "
                "ZELKO_EXEC_CONFINEMENT=off to run commands without it"});

  // Turned off, the same installation starts and says what commands reach.
  environment["ZELKO_EXEC_CONFINEMENT"] = "off";
  r = testing::runZelko({"chat"}, testing::withEnv(environment));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kGreeting) + "\n> \n");
  EXPECT_EQ(testing::logLines(r.err),
            std::vector<std::string>{
                "zelko: exec confinement is off (ZELKO_EXEC_CONFINEMENT=off): commands can "
                "reach " + data_dir_ + ", " + config_path});
}

// Whatever the limit on open descriptors, the chat either starts with
// confinement in force or does not start: preparing the rules is where a
// low limit bites first, and it must never leave a chat that runs no
// command.
TEST_F(ChatTest, ALowDescriptorLimitNeverStartsAChatWithoutConfinement) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build's runtime checks each virtual call's object through a
  // pipe; with no descriptor left it cannot, and reports the call itself.
  GTEST_SKIP() << "needs free descriptors in the sanitizer build; runs in the others";
#endif
  if (tools::landlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  writeConfig(Json::object());
  const std::string active = testing::confinementStatusLine(data_dir_);
  int refused_for_confinement = 0;
  for (int limit = 3; limit <= 24; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    RunResult r = testing::runProgram(
        {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" chat",
         testing::zelkoBinary()},
        testing::withEnv(env()));
    // At the lowest limits the dynamic loader cannot even open the libraries
    // (how low depends on what descriptors the test runner passes down).
    if (r.exit_code == 127 && r.err.find("error while loading shared libraries") != std::string::npos) {
      continue;
    }
    const std::vector<std::string> lines = testing::logLines(r.err);
    if (r.exit_code == 0) {
      EXPECT_EQ(lines, std::vector{active});
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    if (r.err.find("exec confinement could not be prepared (") != std::string::npos) {
      ++refused_for_confinement;
      EXPECT_NE(r.err.find("too many open files), so zelko does not start: fix the cause, or set "
                           "ZELKO_EXEC_CONFINEMENT=off"),
                std::string::npos)
          << r.err;
    }
  }
  EXPECT_GT(refused_for_confinement, 0) << "no limit reached the confinement's preparation";
}

// The command the model runs sees none of our credentials, and cannot read
// them from our process either: not from the environment it was started
// with (/proc/PID/environ, which root may read), nor from its memory. As
// root and as an unprivileged user, with the kernel's confinement and
// without it.
TEST_F(ChatTest, TheModelsCommandsNeverSeeTheKey) {
  const std::map<std::string, std::string> secrets = {
      {"ZELKO_ANTHROPIC_API_KEY", kSecret},
      {"ANTHROPIC_API_KEY", "sk-ant-other-SECRET-7a7a7a7a"},
      {"ZELKO_OPENAI_COMPAT_API_KEY", "sk-openai-SECRET-5b5b5b5b"},
      {"OPENROUTER_API_KEY", "sk-or-SECRET-6c6c6c6c"},
      {"ZELKO_TELEGRAM_BOT_TOKEN", "12345:SECRET-bot-token-8d8d8d"},
  };
  const std::string command =
      "env; for f in /proc/$PPID/environ /proc/$PPID/task/*/environ /proc/$PPID/cmdline; do "
      "tr '\\0' '\\n' < $f; done; head -c 1 /proc/$PPID/mem >/dev/null";
  struct Case {
    bool as_root;
    std::string confinement;  // ZELKO_EXEC_CONFINEMENT
  };
  std::vector<Case> cases;
  if (::geteuid() == 0) {
    cases.push_back({true, "on"});
    cases.push_back({true, "off"});
  }
  // The unprivileged runs come last: they take the home over.
  if (::geteuid() != 0 || testing::canRunAsNobody()) {
    cases.push_back({false, "on"});
    cases.push_back({false, "off"});
  } else {
    std::cout << "skipped the unprivileged runs: running as root without setpriv\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.as_root ? "root" : "unprivileged") + ", confinement " +
                 c.confinement);
    ScriptedServer server{anthropicExec("t1", command), anthropicText("done")};
    writeConfig({{"anthropic", {{"base_url", server.url()}}}});
    std::vector<std::string> argv = {testing::zelkoBinary(), "chat"};
    if (!c.as_root && ::geteuid() == 0) {
      testing::chownTree(home_.path(), testing::kNobody);
      argv = testing::asNobody(argv);
    }
    std::map<std::string, std::string> environment = env();
    environment.insert(secrets.begin(), secrets.end());
    environment["ZELKO_EXEC_CONFINEMENT"] = c.confinement;
    testing::RunOptions options = testing::withEnv(environment);
    options.stdin_data = "show me\n";
    RunResult r = testing::runProgram(argv, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.count(), 2u);
    const std::string tool_output = server.requests()[1].body;
    EXPECT_NE(tool_output.find("ZELKO_TOOL=1"), std::string::npos) << tool_output;
    EXPECT_NE(tool_output.find("/mem' for reading: Permission denied"), std::string::npos)
        << tool_output;
    for (const auto& [name, secret] : secrets) {
      EXPECT_EQ(tool_output.find(secret), std::string::npos) << name << ": " << tool_output;
    }
  }
}

// Root that may not shrink its bounding set (no CAP_SETPCAP) cannot keep
// CAP_SYS_PTRACE from a command: no command runs rather than one that could
// read zelko's memory.
TEST_F(ChatTest, RootThatCannotDropTheTracingCapabilityRunsNoCommand) {
  if (!testing::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  ScriptedServer server{anthropicExec("t1", "echo ran > ran.txt"), anthropicText("done")};
  writeConfig({{"anthropic", {{"base_url", server.url()}}}});
  testing::RunOptions options = testing::withEnv(env());
  options.stdin_data = "go\n";
  // Root executing zelko with CAP_SETPCAP out of the bounding set ends up
  // without it; CAP_SYS_PTRACE stays in.
  RunResult r = testing::runProgram(
      {"/usr/bin/setpriv", "--bounding-set=-setpcap", testing::zelkoBinary(), "chat"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server.count(), 2u);
  EXPECT_NE(server.requests()[1].body.find(
                "[exit error: drop CAP_SYS_PTRACE: operation not permitted]"),
            std::string::npos)
      << server.requests()[1].body;
  EXPECT_FALSE(pathExists(workspace_ + "/ran.txt"));
}

// Links beside the data directory, made before the chat starts: one into it
// reads nothing, one to an ordinary directory reads like the directory.
// Whoever runs the chat, root or an ordinary user.
TEST_F(ChatTest, ALinkBesideTheDataDirectoryDoesNotLeadIntoIt) {
  if (tools::landlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  std::vector<bool> unprivileged = {false};
  if (testing::canRunAsNobody()) unprivileged.push_back(true);
  for (bool as_user : unprivileged) {
    SCOPED_TRACE(as_user ? "as uid 65534" : "as the test's user");
    home_.write(".zelko/marker.txt", "data-marker-5x");
    home_.write("shelf/n.txt", "shelved-3q");
    for (const char* link : {"to-data", "to-shelf"}) std::filesystem::remove(home_.file(link));
    ASSERT_EQ(::symlink(data_dir_.c_str(), home_.file("to-data").c_str()), 0);
    ASSERT_EQ(::symlink(home_.file("shelf").c_str(), home_.file("to-shelf").c_str()), 0);
    ScriptedServer server{
        anthropicExec("t1", "cat ~/to-data/marker.txt ~/to-shelf/n.txt"), anthropicText("done")};
    writeConfig({{"anthropic", {{"base_url", server.url()}}}});
    RunResult r = chatAs("read them\n", as_user);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.count(), 2u);
    const std::string tool_output = server.requests()[1].body;
    EXPECT_NE(tool_output.find("shelved-3q"), std::string::npos) << tool_output;
    EXPECT_EQ(tool_output.find("data-marker-5x"), std::string::npos) << tool_output;
  }
}

TEST_F(ChatTest, TheConfigurationFileOutsideTheDataDirectoryIsProtected) {
  // ZELKO_CONFIG names a file elsewhere; a command that names it is refused
  // by the policy like one that names the data directory.
  const std::string config_path = home_.file("etc/zelko.json");
  ScriptedServer server{anthropicExec("t1", "cat " + config_path), anthropicText("done")};
  writeConfig({{"anthropic", {{"base_url", server.url()}}}});
  ASSERT_TRUE(mkdirAll(home_.file("etc")).has_value());
  ASSERT_EQ(::rename(home_.file(".zelko/config.json").c_str(), config_path.c_str()), 0);
  std::map<std::string, std::string> environment = env();
  environment["ZELKO_CONFIG"] = config_path;
  testing::RunOptions options = testing::withEnv(environment);
  options.stdin_data = "read it\n";
  RunResult r = testing::runZelko({"chat"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server.count(), 2u);
  const std::string tool_output = server.requests()[1].body;
  EXPECT_NE(tool_output.find("Command denied by policy: "), std::string::npos) << tool_output;
  EXPECT_EQ(tool_output.find("base_url"), std::string::npos) << tool_output;
}

TEST_F(ChatTest, RepliesGoToAPipeByteForByte) {
  ScriptedServer server{anthropicText("\x1b]52;c;ZXZpbA==\x07\x1b[2Jtab\there\r")};
  writeConfig({{"anthropic", {{"base_url", server.url()}}}});
  RunResult r = chat("hi\n");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("\n\x1b]52;c;ZXZpbA==\x07\x1b[2Jtab\there\r\n"), std::string::npos);
}

TEST_F(ChatTest, ThroughAPipeToolCallsAndWaitsAddNothingToEitherStream) {
  for (const char* mode : {"allow", "deny"}) {
    SCOPED_TRACE(mode);
    // A retried call and a tool call, each of which a terminal would show.
    ScriptedServer server{Reply(503, "{}", "application/json", {{"Retry-After", "0"}}),
                          anthropicExec("t1", "echo from-the-shell"), anthropicText("done")};
    writeConfig({{"anthropic", {{"base_url", server.url()}}}, {"policy", {{"exec_mode", mode}}}});
    RunResult r = chat("run something\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kGreeting) + "\n> \ndone\n\n> \n");
    EXPECT_EQ(testing::logLines(r.err), std::vector{testing::confinementStatusLine(data_dir_)});
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(server.count(), 3u);
  }
}

// ---- on a pseudo-terminal ----

class ChatTerminalTest : public ChatTest {
 protected:
  // On a "dumb" terminal, which takes no escape sequences, the chat shows
  // neither the indicator nor the tool lines; the tests of those run on a
  // terminal that does.
  std::unique_ptr<PtySession> start(const std::string& term = "dumb") {
    auto env_map = env();
    env_map["TERM"] = term;
    return std::make_unique<PtySession>(
        std::vector<std::string>{testing::zelkoBinary(), "chat"}, env_map);
  }
};

TEST_F(ChatTerminalTest, ApprovalAnswers) {
  struct Case {
    std::string answer;
    bool allowed;
  };
  const Case kCases[] = {{"yes\n", true},   {"y\n", true}, {"  YES  \n", true},
                         {"no\n", false},   {"\n", false}, {"yeah\n", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    ScriptedServer server{anthropicExec("t1", "echo approved-and-ran"), anthropicText("ok")};
    writeConfig(
        {{"anthropic", {{"base_url", server.url()}}}, {"policy", {{"exec_mode", "ask"}}}});
    auto pty = start();
    ASSERT_TRUE(pty->waitFor("> "));
    pty->type("please run it\n");
    ASSERT_TRUE(pty->waitFor("allow? [y/N] ")) << pty->output();
    EXPECT_NE(pty->output().find("\u26a0 approval needed \u2014 exec:\r\n    echo approved-and-ran"),
              std::string::npos)
        << pty->output();
    pty->type(c.answer);
    ASSERT_TRUE(pty->waitFor("\nok\r\n")) << pty->output();
    pty->type("exit\n");
    EXPECT_EQ(pty->wait(), 0) << pty->output();
    ASSERT_TRUE(server.waitForRequests(2));
    const std::string tool_result = server.requests()[1].body;
    EXPECT_EQ(tool_result.find("approved-and-ran\\n") != std::string::npos, c.allowed)
        << tool_result;
    EXPECT_EQ(tool_result.find("Command was not approved by the operator.") != std::string::npos,
              !c.allowed);
  }
}

TEST_F(ChatTerminalTest, EndOfInputAtTheQuestionDenies) {
  ScriptedServer server{anthropicExec("t1", "echo never"), anthropicText("ok")};
  writeConfig({{"anthropic", {{"base_url", server.url()}}}, {"policy", {{"exec_mode", "ask"}}}});
  auto pty = start();
  ASSERT_TRUE(pty->waitFor("> "));
  pty->type("go\n");
  ASSERT_TRUE(pty->waitFor("allow? [y/N] "));
  pty->endInput();
  // The command is denied and the turn goes on; a terminal's end of input is
  // not final, so the loop prompts again and ends at the next one.
  ASSERT_TRUE(pty->waitFor("\nok\r\n")) << pty->output();
  pty->endInput();
  EXPECT_EQ(pty->wait(), 0) << pty->output();
  ASSERT_TRUE(server.waitForRequests(2));
  EXPECT_NE(server.requests()[1].body.find("Command was not approved by the operator."),
            std::string::npos);
}

TEST_F(ChatTerminalTest, TypeAheadDuringTheTurnIsDiscarded) {
  // The model's first answer is held back until the operator has typed "y"
  // ahead; that line must neither answer the question that follows nor
  // become a message.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> bodies;
  testing::LoopbackServer server;
  server.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    bodies.push_back(req.body);
    cv.notify_all();
    if (bodies.size() == 1) {
      cv.wait(lock, [&] { return release; });
      res.set_content(anthropicExec("t1", "echo typed-ahead").body, "application/json");
    } else {
      res.set_content(anthropicText("ok").body, "application/json");
    }
  });
  server.start();
  writeConfig({{"anthropic", {{"base_url", server.url()}}}, {"policy", {{"exec_mode", "ask"}}}});
  auto pty = start();
  ASSERT_TRUE(pty->waitFor("> "));
  pty->type("go\n");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !bodies.empty(); }));
  }
  pty->type("y\n");
  ASSERT_TRUE(pty->waitFor("y\r\n"));  // echoed: the terminal holds the line
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(pty->waitFor("allow? [y/N] ")) << pty->output();
  pty->type("n\n");
  ASSERT_TRUE(pty->waitFor("\nok\r\n")) << pty->output();
  pty->type("exit\n");
  EXPECT_EQ(pty->wait(), 0) << pty->output();
  server.stop();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("Command was not approved by the operator."), std::string::npos);
}

TEST_F(ChatTerminalTest, RepliesCannotRewriteTheScreen) {
  // A clipboard write, a screen clear, a carriage return and a C1 control in
  // the model's reply are dropped on a terminal; newline and tab stay.
  ScriptedServer server{
      anthropicText("\x1b]52;c;ZXZpbA==\x07\x1b[2Jline one\nline\ttwo\r\xc2\x9b" "31m.")};
  writeConfig({{"anthropic", {{"base_url", server.url()}}}});
  auto pty = start();
  ASSERT_TRUE(pty->waitFor("> "));
  pty->type("hi\n");
  ASSERT_TRUE(pty->waitFor("31m.")) << pty->output();
  pty->type("exit\n");
  EXPECT_EQ(pty->wait(), 0) << pty->output();
  const std::string& out = pty->output();
  EXPECT_NE(out.find("]52;c;ZXZpbA==[2Jline one\r\nline\ttwo31m."), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
}

TEST_F(ChatTerminalTest, SignalsDoNotKillTheChat) {
  // On a capable terminal the line editor waits at the prompt; the signal
  // ends its wait just the same.
  for (const std::string term : {"dumb", kCapableTerm}) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(term + " " + std::to_string(sig));
      writeConfig({{"anthropic", {{"base_url", "http://127.0.0.1:9"}}}});
      auto pty = start(term);
      ASSERT_TRUE(pty->waitFor("> "));
      pty->signal(sig);
      EXPECT_EQ(pty->wait(), 0) << pty->output();
    }
  }
}

TEST_F(ChatTerminalTest, ASignalDuringATurnEndsItPromptly) {
  ScriptedServer server{Reply::hanging()};
  writeConfig({{"anthropic", {{"base_url", server.url()}}}});
  auto pty = start();
  ASSERT_TRUE(pty->waitFor("> "));
  pty->type("hello\n");
  ASSERT_TRUE(server.waitForRequests(1));
  pty->signal(SIGTERM);
  EXPECT_EQ(pty->wait(), 0) << pty->output();
  EXPECT_NE(pty->output().find("error: context canceled"), std::string::npos) << pty->output();
}

TEST_F(ChatTerminalTest, EachToolCallGetsOneDimLineInEveryMode) {
  struct Case {
    std::string mode;
    std::string answer;  // to the approval question, in "ask" mode
    std::string line;
  };
  const Case kCases[] = {
      {"allow", "", "exec: echo from-the-shell · allowed · from-the-shell"},
      {"deny", "", "exec: echo from-the-shell · denied by policy · Command denied by policy"},
      {"ask", "y\n", "exec: echo from-the-shell · approved · from-the-shell"},
      {"ask", "n\n",
       "exec: echo from-the-shell · denied by operator · Command was not approved by the "
       "operator."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode + " " + c.answer);
    ScriptedServer server{anthropicExec("t1", "echo from-the-shell"), anthropicText("done")};
    writeConfig(
        {{"anthropic", {{"base_url", server.url()}}}, {"policy", {{"exec_mode", c.mode}}}});
    auto pty = start(kCapableTerm);
    ASSERT_TRUE(pty->waitFor("> "));
    pty->type("run it\n");
    if (!c.answer.empty()) {
      ASSERT_TRUE(pty->waitFor("allow? [y/N] ")) << pty->output();
      pty->type(c.answer);
    }
    ASSERT_TRUE(pty->waitFor("\r\ndone\r\n")) << pty->output();
    pty->type("exit\n");
    EXPECT_EQ(pty->wait(), 0) << pty->output();
    const std::string& out = pty->output();
    EXPECT_NE(out.find("\x1b[2m" + c.line), std::string::npos) << out;
    // One line per call, ended before the reply.
    const size_t at = out.find("\x1b[2mexec: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.find("\x1b[2mexec: ", at + 1), std::string::npos) << out;
    EXPECT_LT(out.find("\x1b[0m\r\n", at), out.find("\r\ndone\r\n")) << out;
  }
}

TEST_F(ChatTerminalTest, TheIndicatorRunsDuringTheCallAndIsErasedBeforeTheReply) {
  // The model's answer is held back until the indicator has been seen.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int requests = 0;
  testing::LoopbackServer server;
  server.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    if (++requests == 1) {
      // A back-off first, shown as a count-down.
      res.status = 529;
      res.set_header("Retry-After", "1");
      res.set_content("{}", "application/json");
      return;
    }
    cv.wait(lock, [&] { return release; });
    res.set_content(anthropicText("the answer").body, "application/json");
  });
  server.start();
  writeConfig({{"anthropic", {{"base_url", server.url()}}}});
  auto pty = start(kCapableTerm);
  ASSERT_TRUE(pty->waitFor("> "));
  pty->type("hi\n");
  ASSERT_TRUE(pty->waitFor("retrying in 1s")) << pty->output();
  ASSERT_TRUE(pty->waitFor("thinking\u2026 ")) << pty->output();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(pty->waitFor("the answer\r\n")) << pty->output();
  pty->type("exit\n");
  EXPECT_EQ(pty->wait(), 0) << pty->output();
  server.stop();
  const std::string& out = pty->output();
  const size_t reply = out.find("\r\nthe answer\r\n");
  const size_t last_frame = out.rfind("thinking\u2026 ");
  const size_t erased = out.rfind("\r\x1b[2K", reply);
  ASSERT_NE(erased, std::string::npos);
  EXPECT_LT(last_frame, erased);
  // Between the erasure and the reply nothing but the reply's line break.
  EXPECT_EQ(out.substr(erased, reply - erased), "\r\x1b[2K") << out;
}

// The messages the model was sent, in order.
std::vector<std::string> sentMessages(const ScriptedServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    Json body = Json::parse(r.body);
    const Json& last = body.at("messages").back().at("content");
    out.push_back(last.is_string() ? last.get<std::string>() : last.at(0).at("text").get<std::string>());
  }
  return out;
}

TEST_F(ChatTerminalTest, EditingKeysEditTheMessageInsteadOfEnteringIt) {
  struct Case {
    std::string typed;
    std::string sent;
  };
  const Case kCases[] = {
      {"hllo\x1b[D\x1b[D\x1b[De\r", "hello"},          // left arrow, then insert
      {"foo bar\x17qux\r", "foo qux"},                  // Ctrl-W deletes a word
      {"wrld\x01\x1b[Co\x05!\r", "world!"},         // Ctrl-A, right arrow, Ctrl-E
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sent);
    ScriptedServer server{anthropicText("ok")};
    writeConfig({{"anthropic", {{"base_url", server.url()}}}});
    auto pty = start(kCapableTerm);
    ASSERT_TRUE(pty->waitFor("> "));
    pty->type(c.typed);
    ASSERT_TRUE(pty->waitFor("\r\nok\r\n")) << pty->output();
    pty->type("exit\r");
    EXPECT_EQ(pty->wait(), 0) << pty->output();
    EXPECT_EQ(sentMessages(server), std::vector<std::string>{c.sent});
    // The log keeps the edited message, without a byte of the keys.
    std::vector<Json> recs = records();
    auto user = std::find_if(recs.rbegin(), recs.rend(),
                             [](const Json& r) { return r.at("kind") == "user_message"; });
    ASSERT_NE(user, recs.rend());
    EXPECT_EQ(user->at("text"), c.sent);
  }
}

TEST_F(ChatTerminalTest, TheUpKeyRecallsAMessageOfAnEarlierRun) {
  ScriptedServer server{anthropicText("first answer"), anthropicText("second answer")};
  writeConfig({{"anthropic", {{"base_url", server.url()}}}});
  {
    auto pty = start(kCapableTerm);
    ASSERT_TRUE(pty->waitFor("> "));
    pty->type("the first run's message\r");
    // End of input once the editor waits at the next prompt.
    ASSERT_TRUE(pty->waitFor("first answer\r\n\r\n> ")) << pty->output();
    pty->endInput();
    EXPECT_EQ(pty->wait(), 0) << pty->output();
  }
  const std::string history = data_dir_ + "/chat-history.jsonl";
  EXPECT_EQ(testing::fileMode(history), 0600);
  auto pty = start(kCapableTerm);
  ASSERT_TRUE(pty->waitFor("> "));
  pty->type("\x1b[A\r");
  ASSERT_TRUE(pty->waitFor("second answer\r\n\r\n> ")) << pty->output();
  pty->endInput();
    EXPECT_EQ(pty->wait(), 0) << pty->output();
  EXPECT_EQ(sentMessages(server),
            (std::vector<std::string>{"the first run's message", "the first run's message"}));
  EXPECT_EQ(*readFile(history), "\"the first run's message\"\n");
}

TEST_F(ChatTerminalTest, TheHistoryFileIsPrivateWhoeverRunsTheChat) {
  for (bool unprivileged : {false, true}) {
    if (unprivileged && !testing::canRunAsNobody()) continue;
    SCOPED_TRACE(unprivileged ? "as uid 65534" : "as the test's user");
    ScriptedServer server{anthropicText("ok")};
    writeConfig({{"anthropic", {{"base_url", server.url()}}}});
    // Each run creates the file anew.
    const std::string history = data_dir_ + "/chat-history.jsonl";
    std::filesystem::remove(history);
    std::vector<std::string> argv{testing::zelkoBinary(), "chat"};
    if (unprivileged) {
      testing::chownTree(home_.path(), testing::kNobody);
      argv = testing::asNobody(argv);
    }
    auto env_map = env();
    env_map["TERM"] = kCapableTerm;
    PtySession pty(argv, env_map);
    ASSERT_TRUE(pty.waitFor("> "));
    pty.type("remember me\r");
    ASSERT_TRUE(pty.waitFor("ok\r\n\r\n> ")) << pty.output();
    pty.endInput();
    EXPECT_EQ(pty.wait(), 0) << pty.output();
    EXPECT_EQ(testing::fileMode(history), 0600);
    struct stat st {};
    ASSERT_EQ(::lstat(history.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, unprivileged ? testing::kNobody : ::getuid());
    EXPECT_EQ(*readFile(history), "\"remember me\"\n");
  }
}

}  // namespace
}  // namespace zelko
