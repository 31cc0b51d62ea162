/*
 * Tests the registry end to end over a temporary directory: the definitions the model sees, repair
 * and argument checks over a table of calls, the per-call approver, memory namespaces and how the
 * workspace root is resolved. Each test builds a policy engine with a chosen exec mode and a
 * registry whose workspace is "ws", which holds a.txt. The fixture's "data" directory serves both
 * as the memory store's root and as the one protected path. Exec cases really run shell commands
 * such as echo and pwd, so their expected content is real shell output.
 */
#include "tools/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace zelko::tools {
namespace {

using ::testing::HasSubstr;

// Answers every request the same way and counts how often it was asked, so a test can tell which
// approver, if any, was consulted.
class FixedApprover : public policy::Approver {
 public:
  explicit FixedApprover(bool answer) : answer_(answer) {}
  policy::Verdict Approve(std::string_view, std::string_view) override {
    ++calls;
    return answer_ ? policy::Answer::kApproved : policy::Answer::kDenied;
  }
  int calls = 0;

 private:
  bool answer_;
};

// Uses the same realpath fallback as the registry, so the expected roots are link-free even when
// the temporary directory itself sits behind a symbolic link.
std::string realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string out = real != nullptr ? real : path;
  std::free(real);
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // a.txt holding "A" is what the read_file cases and the final read expect.
    tmp_.write("ws/a.txt", "A");
    agent_.WorkspaceDir = tmp_.file("ws");
  }

  // Only the exec mode varies between tests; the deny substrings are the defaults and "data" is
  // protected.
  policy::Engine engine(std::string mode) {
    config::PolicyConfig cfg;
    cfg.ExecMode = std::move(mode);
    cfg.DenySubstrings = config::DefaultDenySubstrings();
    return policy::Engine::New(cfg, {tmp_.file("data")});
  }

  testing::TempDir tmp_;
  config::AgentConfig agent_;
  // Members are initialised in declaration order, so tmp_ exists before this uses tmp_.file.
  std::unique_ptr<memory::Store> store_ = memory::Store::New(tmp_.file("data"), 4096);
};

TEST_F(RegistryTest, DefsAreTheFourToolsInOrder) {
  const policy::Engine e = engine("allow");
  auto registry = Registry::New(e, *store_, agent_, {tmp_.file("data")});
  auto prop = [](std::string_view description) {
    return Json{{"type", "string"}, {"description", description}};
  };
  auto schema = [](Json properties, Json required) {
    return Json{{"type", "object"}, {"properties", properties}, {"required", required}};
  };
  const std::vector<provider::ToolDef> want = {
      {"exec",
       "Run a shell command on the host. Output is truncated to 8KB. Subject to operator policy; "
       "may require approval.",
       schema({{"command", prop("The shell command to run")}}, {"command"})},
      {"read_file",
       "Read a text file from the agent workspace. Path is relative to the workspace root.",
       schema({{"path", prop("Relative path within the workspace")}}, {"path"})},
      {"write_file",
       "Write a text file in the agent workspace. Path is relative to the workspace root.",
       schema({{"path", prop("Relative path within the workspace")},
               {"content", prop("File content")}},
              {"path", "content"})},
      {"remember",
       "Append a short durable note to persistent memory (plaintext MEMORY.md, bounded size). Use "
       "sparingly for facts worth keeping across sessions.",
       schema({{"note", prop("The note to remember (one or two sentences)")}}, {"note"})},
  };
  // The whole list is compared, including the descriptions, so any change to a text in the tool
  // table must be made here too.
  EXPECT_EQ(registry->Defs(), want);
  // The order of "required" is part of the definition.
  EXPECT_EQ(registry->Defs()[2].InputSchema["required"].dump(), R"(["path","content"])");
}

// want_meta is compared against loggedMeta, so it includes "decision" and "reason" alongside the
// tool's own meta.
struct CallCase {
  std::string_view name;
  std::optional<std::string_view> input;  // JSON text
  std::string_view want_content;
  bool want_error;
  std::optional<std::string_view> want_meta;  // JSON text; nullopt: no meta map
};

TEST_F(RegistryTest, RepairsChecksAndRunsCalls) {
  // Notable expectations: a single unrecognised key such as "anything" is taken as read_file's
  // path, but two of them are not. "functions.exec" is not repaired and gets no meta. With both
  // "command" and "cmd" present, "command" wins and no shim is recorded. "Path"/"Content" on
  // write_file are rejected, while {"n":5} on exec is repaired and then fails the string check.
  const CallCase kCases[] = {
      {"Exec", R"({"cmd":"echo hi"})", "hi\n", false,
       R"({"decision":"allow","reason":"exec_mode=allow","shim":"normalized","shim_from":"Exec"})"},
      {"exec", R"({"cmd":"echo hi"})", "hi\n", false,
       R"({"decision":"allow","reason":"exec_mode=allow","shim":"normalized","shim_from":"exec"})"},
      {"exec", R"({"command":"echo a","cmd":"echo b"})", "a\n", false,
       R"({"decision":"allow","reason":"exec_mode=allow"})"},
      {"run_shell", R"({"command":"echo r"})", "r\n", false,
       R"({"decision":"allow","reason":"exec_mode=allow","shim":"normalized","shim_from":"run_shell"})"},
      {"exec", R"({"Command":"echo c"})", "c\n", false,
       R"({"decision":"allow","reason":"exec_mode=allow","shim":"normalized","shim_from":"exec"})"},
      {"functions.exec", R"({"command":"echo x"})", "unknown tool: functions.exec", true,
       std::nullopt},
      {"read_file", R"({"anything":"a.txt"})", "A", false,
       R"({"shim":"normalized","shim_from":"read_file"})"},
      {"read_file", R"({"x":"a.txt","y":"b.txt"})",
       R"(invalid arguments: missing required argument "path")", true,
       R"({"decision":"rejected_bad_arguments"})"},
      {"read_file", R"({"path":""})", "read_file: empty path", true, std::nullopt},
      {"write_file", R"({"Path":"f.txt","Content":"c"})",
       R"(invalid arguments: missing required argument "path")", true,
       R"({"decision":"rejected_bad_arguments"})"},
      {"write_file", R"({"file_path":"w.txt","text":"hello"})", "wrote 5 bytes to w.txt", false,
       R"({"shim":"normalized","shim_from":"write_file"})"},
      {"write_file", R"({"path":1,"content":2})",
       R"(invalid arguments: argument "path" must be a string, got number)", true,
       R"({"decision":"rejected_bad_arguments"})"},
      {"write_file", R"({"path":"x.txt"})",
       R"(invalid arguments: missing required argument "content")", true,
       R"({"decision":"rejected_bad_arguments"})"},
      // A bad command never reaches the policy: no "reason" in the meta.
      {"exec", R"({"command":null})", R"(invalid arguments: missing required argument "command")",
       true, R"({"decision":"rejected_bad_arguments"})"},
      {"exec", R"({"command":5})",
       R"(invalid arguments: argument "command" must be a string, got number)", true,
       R"({"decision":"rejected_bad_arguments"})"},
      {"exec", R"({"command":true})",
       R"(invalid arguments: argument "command" must be a string, got bool)", true,
       R"({"decision":"rejected_bad_arguments"})"},
      {"exec", R"({"command":["ls"]})",
       R"(invalid arguments: argument "command" must be a string, got array)", true,
       R"({"decision":"rejected_bad_arguments"})"},
      {"exec", R"({"command":{"a":1}})",
       R"(invalid arguments: argument "command" must be a string, got object)", true,
       R"({"decision":"rejected_bad_arguments"})"},
      {"exec", R"({"n":5})",
       R"(invalid arguments: argument "command" must be a string, got number)", true,
       R"({"decision":"rejected_bad_arguments","shim":"normalized","shim_from":"exec"})"},
      {"exec", R"({"command":""})", "exec: empty command", true, std::nullopt},
      {"remember", std::nullopt, R"(invalid arguments: missing required argument "note")", true,
       R"({"decision":"rejected_bad_arguments"})"},
      {"Remember", R"({"note":"fact"})", "noted.", false,
       R"({"shim":"normalized","shim_from":"Remember"})"},
  };
  // In "allow" mode exec runs without an approver, and every exec that reaches the policy logs the
  // decision "allow" with the reason "exec_mode=allow".
  const policy::Engine e = engine("allow");
  auto registry = Registry::New(e, *store_, agent_, {tmp_.file("data")});
  for (const CallCase& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.input.value_or("(none)")));
    std::optional<Json> input;
    if (c.input) input = Json::parse(*c.input);
    ToolResult r = registry->RunWith(Context(), c.name, input, nullptr, "cli:local");
    EXPECT_EQ(r.Content, c.want_content);
    EXPECT_EQ(r.IsError, c.want_error);
    const MetaMap meta = loggedMeta(r);
    // ASSERT stops the loop at the first case whose presence of meta is wrong, before it is parsed
    // as JSON.
    ASSERT_EQ(!meta.empty(), c.want_meta.has_value());
    if (!meta.empty()) {
      EXPECT_EQ(Json(meta), Json::parse(*c.want_meta));
    }
  }
  // w.txt comes from the repaired file_path/text call. f.txt must not exist because the
  // "Path"/"Content" call was rejected before running.
  EXPECT_EQ(tmp_.read("ws/w.txt"), "hello");
  EXPECT_FALSE(pathExists(tmp_.file("ws/f.txt")));
}

TEST_F(RegistryTest, TheCallsApproverDecidesAndNoneMeansNoApprovalChannel) {
  // In "ask" mode every exec needs consent, so the approver passed with each call decides.
  const policy::Engine e = engine("ask");
  FixedApprover refuses(false), approves(true);
  auto registry = Registry::New(e, *store_, agent_, {tmp_.file("data")});
  const Json input = {{"command", "echo ran"}};

  ToolResult r = registry->RunWith(Context(), "exec", input, &approves, "ns");
  EXPECT_EQ(r.Content, "ran\n");
  EXPECT_EQ(r.decision->code, "approved_by_operator");
  // Only the approver handed to this call was asked; the registry keeps none of its own.
  EXPECT_EQ(approves.calls, 1);
  EXPECT_EQ(refuses.calls, 0);

  r = registry->RunWith(Context(), "exec", input, &refuses, "ns");
  EXPECT_EQ(r.decision->code, "denied_by_operator");
  EXPECT_EQ(refuses.calls, 1);

  // With a null approver the command is refused without asking anyone, so the total of calls stays
  // at 2.
  r = registry->RunWith(Context(), "exec", input, nullptr, "ns");
  EXPECT_EQ(r.decision->code, "denied_no_approver");
  EXPECT_EQ(approves.calls + refuses.calls, 2);
}

TEST_F(RegistryTest, RememberWritesToTheGivenNamespace) {
  const policy::Engine e = engine("allow");
  auto registry = Registry::New(e, *store_, agent_, {tmp_.file("data")});
  const Json input = {{"note", "prefers tea"}};
  EXPECT_EQ(registry->RunWith(Context(), "remember", input, nullptr, "telegram:42").Content,
            "noted.");
  EXPECT_THAT(store_->Read("telegram:42"), HasSubstr("prefers tea"));
  // The note lands only in "telegram:42"; another namespace stays empty.
  EXPECT_EQ(store_->Read("cli:local"), "");
}

TEST_F(RegistryTest, WorkspaceRootIsAbsoluteWithLinksResolved) {
  // The link target "ws" is relative, so it resolves against the link's own directory.
  ASSERT_EQ(::symlink("ws", tmp_.file("via-link").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string configured, want;
  };
  // The three existing forms, direct, through the link and with "../" and a trailing slash, all
  // resolve to the real ws.
  const Case kCases[] = {
      {tmp_.file("ws"), realPath(tmp_.file("ws"))},
      {tmp_.file("via-link"), realPath(tmp_.file("ws"))},
      {tmp_.file("via-link/../via-link/"), realPath(tmp_.file("ws"))},
      // Missing: the clean absolute form.
      {tmp_.file("missing//ws/"), tmp_.file("missing/ws")},
      {"relative/ws", std::string(cwd) + "/relative/ws"},
  };
  const policy::Engine e = engine("allow");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.configured);
    config::AgentConfig agent;
    agent.WorkspaceDir = c.configured;
    auto registry = Registry::New(e, *store_, agent, {tmp_.file("data")});
    EXPECT_EQ(registry->workspaceRoot(), c.want);
    // agentConfig is returned as given; WorkspaceDir keeps the configured text, not the resolved
    // root.
    EXPECT_EQ(registry->agentConfig(), agent);
  }
  // Commands run there, and the file tools resolve against it.
  config::AgentConfig agent;
  agent.WorkspaceDir = tmp_.file("via-link");
  auto registry = Registry::New(e, *store_, agent, {tmp_.file("data")});
  // pwd prints the resolved root, showing that exec runs there rather than at the link.
  EXPECT_EQ(registry->RunWith(Context(), "exec", Json{{"command", "pwd"}}, nullptr, "").Content,
            realPath(tmp_.file("ws")) + "\n");
  EXPECT_EQ(registry->RunWith(Context(), "read_file", Json{{"path", "a.txt"}}, nullptr, "").Content,
            "A");
}

}  // namespace
}  // namespace zelko::tools
