// Runs `zelko doctor` with a temporary HOME and a loopback server as the model
// endpoint, and checks each row, the verdict and the exit status. Every run
// also checks that no credential used by these tests appears in the report.
//
// Where a record falls back to the default (hosted) base URL, the child gets
// proxy variables that point at a closed loopback port, so the probe fails on
// the spot instead of reaching for the internet; loopback endpoints bypass the
// proxy.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/loopback_server.h"
#include "testing/run_binary.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;
using ::testing::StartsWith;

constexpr std::string_view kAnthropicKey = "sk-ant-api03-doctor-test-0123456789-ABCDWXYZ";
constexpr std::string_view kShortKey = "kq7Zp2Wx";  // 8 bytes: masked whole
constexpr std::string_view kOpenAIKey = "sk-proj-doctor-test-openai-9876543210";
constexpr std::string_view kBotToken = "123456789:AAH-doctor-test-bot-token-qrstuvwxyz";
constexpr std::string_view kUrlPassword = "gateway-pass-5555";

// Every secret a test below configures anywhere; none may be in any report.
constexpr std::string_view kSecrets[] = {kAnthropicKey, kShortKey, kOpenAIKey, kBotToken,
                                         kUrlPassword};

const char kPass[] = "✔";
const char kWarn[] = "⚠";
const char kFail[] = "✘";
const char kPassed[] = "\nzelko doctor: all critical checks passed.\n";
const char kFailed[] = "\nzelko doctor: FAILURES above must be fixed before `zelko run`.\n";

struct Row {
  std::string mark, name, msg;
};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The rows of a report: " MARK NAME(padded to 22) MSG" up to the empty line.
std::vector<Row> parseRows(const std::string& out) {
  std::vector<Row> rows;
  size_t at = 0;
  while (at < out.size() && out[at] != '\n') {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    const size_t mark_end = line.find(' ', 1);
    if (line.empty() || line[0] != ' ' || mark_end == std::string::npos ||
        line.size() < mark_end + 1 + 22) {
      ADD_FAILURE() << "not a report row: " << line;
      continue;
    }
    Row row{line.substr(1, mark_end - 1), line.substr(mark_end + 1, 22), ""};
    row.name.erase(row.name.find_last_not_of(' ') + 1);
    row.msg = line.substr(std::min(line.size(), mark_end + 1 + 23));
    rows.push_back(std::move(row));
  }
  return rows;
}

class DoctorCommandTest : public ::testing::Test {
 protected:
  DoctorCommandTest() {
    // Handlers match in the order they are registered.
    endpoint_.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    endpoint_.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"type\":\"error\"}", "application/json");
      res.status = 404;
    });
    endpoint_.start();
  }

  // A working Anthropic setup against the loopback endpoint, with `patch`
  // merged over it (JSON merge patch: null removes a key).
  Json configWith(const Json& patch) const {
    Json cfg = {{"anthropic", {{"api_key", kAnthropicKey}, {"base_url", endpoint_.url()}}}};
    if (!patch.is_null()) cfg.merge_patch(patch);  // `{}` in a case table is null
    return cfg;
  }
  void writeConfig(const Json& patch, int mode = 0600) const {
    home_.write(".zelko/config.json", configWith(patch).dump(2), mode);
  }

  // Runs `zelko doctor` in HOME with `env` added; checks that no secret shows.
  RunResult doctor(std::map<std::string, std::string> env = {}) const {
    env.emplace("HOME", home_.path());
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port_);
    env.emplace("https_proxy", proxy);
    env.emplace("http_proxy", proxy);
    env.emplace("no_proxy", "127.0.0.1,localhost");
    testing::RunOptions options = testing::withEnv(std::move(env));
    options.cwd = home_.path();
    RunResult r = testing::runZelko({"doctor"}, options);
    for (std::string_view secret : kSecrets) {
      EXPECT_THAT(r.out, Not(HasSubstr(std::string(secret)))) << "secret in the report";
      EXPECT_THAT(r.err, Not(HasSubstr(std::string(secret)))) << "secret on stderr";
    }
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with(kPassed) || r.out.ends_with(kFailed)) << r.out;
    EXPECT_EQ(r.exit_code, r.out.ends_with(kPassed) ? 0 : 1) << r.out;
    return r;
  }

  // The row named `name` of a report; an empty row when there is none.
  static Row row(const RunResult& r, std::string_view name) {
    for (Row& row : parseRows(r.out)) {
      if (row.name == name) return row;
    }
    return {};
  }

  // "{home}" and "{url}" in an expected text.
  std::string expand(std::string_view text) const {
    return replaceAll(replaceAll(std::string(text), "{home}", home_.path()), "{url}",
                      endpoint_.url());
  }

  testing::TempDir home_;
  testing::LoopbackServer endpoint_;
  int closed_port_ = testing::unusedLoopbackPort();
};

// A row expected from a configuration: the mark and the message ("{home}" and
// "{url}" expanded), and whether the whole report passes.
struct RowCase {
  std::string name;
  Json patch;                              // merged into the working setup
  std::map<std::string, std::string> env;  // added to the child's environment
  std::string mark;
  std::optional<std::string> msg;  // exact; nullopt when the row must be absent
  bool passes;
};

TEST_F(DoctorCommandTest, AHealthyInstallationPassesEveryRow) {
  writeConfig(Json::object());
  const RunResult r = doctor();
  const std::string want_head = expand(
      " ✔ config                 {home}/.zelko/config.json\n"
      " ✔ config schema          v1 (current: v1)\n"
      " ✔ config permissions     0600\n"
      " ✔ provider credentials   anthropic key present (sk-a…WXYZ)\n"
      " ✔ provider reachability  {url} (HTTP 200)\n"
      " ✔ policy                 exec_mode=ask, 27 deny rules active (defaults are always "
      "included)\n"
      " ✔ spend cap              active: $5.00/day (fail-closed)\n"
      " ✔ workspace isolation    {home}/.zelko-workspace (disjoint from {home}/.zelko)\n"
      " ✔ telegram               disabled\n"
      " ✔ data dir               {home}/.zelko\n"
      " ✔ memory size            per-session, largest ≈0 tokens (budget 8000)\n"
      " ✔ sessions               0 session logs\n");
  ASSERT_THAT(r.out, StartsWith(want_head));
  const std::string tail = r.out.substr(want_head.size());
  EXPECT_TRUE(std::regex_match(
      tail, std::regex(" ✔ runtime                (g\\+\\+|clang) [0-9][^,]*, glibc [0-9.]+, "
                       "heap [0-9]+ KB\n\nzelko doctor: all critical checks passed\\.\n")))
      << tail;
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(DoctorCommandTest, WithoutAConfigFileTheDefaultsAreDiagnosed) {
  // The default local endpoint keeps the probe on the loopback interface.
  const RunResult r = doctor({{"ZELKO_PROVIDER", "openai-compat"}});
  EXPECT_EQ(row(r, "config").mark, kPass);
  EXPECT_EQ(row(r, "config").msg, home_.path() + "/.zelko/config.json");
  EXPECT_EQ(row(r, "config permissions").mark, kPass);
  EXPECT_EQ(row(r, "config permissions").msg,
            "no config file yet (defaults in use) — run: zelko init");
  EXPECT_EQ(row(r, "provider credentials").msg, "openai-compat endpoint http://127.0.0.1:11434/v1");
  EXPECT_THAT(row(r, "provider reachability").msg, StartsWith("http://127.0.0.1:11434/v1"));
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(DoctorCommandTest, AGroupOrWorldAccessibleConfigFailsWithTheListingForm) {
  struct Case {
    int mode;
    const char* listing;
  };
  const Case kCases[] = {
      {0644, "-rw-r--r--"}, {0640, "-rw-r-----"}, {0601, "-rw------x"}, {0666, "-rw-rw-rw-"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listing);
    writeConfig(Json::object(), c.mode);
    const std::string path = home_.path() + "/.zelko/config.json";
    const RunResult r = doctor();
    EXPECT_EQ(row(r, "config").mark, kFail);
    EXPECT_EQ(row(r, "config").msg,
              fmt::format("config {} has mode {:04o}: it holds credentials and must not be "
                          "group/world readable — run `chmod 600 {}`",
                          path, c.mode, path));
    EXPECT_EQ(row(r, "config permissions").mark, kWarn);
    EXPECT_EQ(row(r, "config permissions").msg,
              path + " is " + c.listing + " — run: chmod 600 " + path);
    EXPECT_EQ(r.exit_code, 1);
  }
  for (int mode : {0600, 0400}) {
    SCOPED_TRACE(mode);
    writeConfig(Json::object(), mode);
    const RunResult r = doctor();
    EXPECT_EQ(row(r, "config").mark, kPass);
    EXPECT_EQ(row(r, "config permissions").msg, "0600");
  }
}

class DoctorRowsTest : public DoctorCommandTest {
 protected:
  // Writes each case's configuration, runs doctor and checks the one row.
  void checkRows(std::string_view row_name, const std::vector<RowCase>& cases) {
    for (const RowCase& c : cases) {
      SCOPED_TRACE(c.name);
      writeConfig(c.patch);
      const RunResult r = doctor(c.env);
      const Row got = row(r, row_name);
      if (!c.msg) {
        EXPECT_EQ(got.name, "") << "row present: " << got.msg;
      } else {
        EXPECT_EQ(got.mark, c.mark) << got.msg;
        EXPECT_EQ(got.msg, expand(*c.msg));
      }
      EXPECT_EQ(r.exit_code, c.passes ? 0 : 1) << r.out;
    }
  }
};

TEST_F(DoctorRowsTest, ProviderCredentialsShowOnlyMaskedKeys) {
  const Json no_key = {{"anthropic", {{"api_key", nullptr}}}};
  const Json local = {{"provider", "openai-compat"},
                      {"openai_compat", {{"base_url", endpoint_.url() + "/v1"}}}};
  const Json hosted = {{"provider", "openai-compat"},
                       {"openai_compat", {{"base_url", "https://eu.api.openai.com/v1"}}}};
  checkRows(
      "provider credentials",
      {
          {"long key", {}, {}, kPass, "anthropic key present (sk-a…WXYZ)", true},
          {"short key",
           {{"anthropic", {{"api_key", kShortKey}}}},
           {},
           kPass,
           "anthropic key present (****)",
           true},
          {"key from ANTHROPIC_API_KEY",
           no_key,
           {{"ANTHROPIC_API_KEY", std::string(kOpenAIKey)}},
           kPass,
           "anthropic key present (sk-p…3210)",
           true},
          {"ZELKO_ANTHROPIC_API_KEY wins over the file",
           {},
           {{"ZELKO_ANTHROPIC_API_KEY", std::string(kShortKey)}},
           kPass,
           "anthropic key present (****)",
           true},
          {"no anthropic key",
           no_key,
           {},
           kFail,
           "anthropic api_key missing (set ZELKO_ANTHROPIC_API_KEY or config)",
           false},
          {"local endpoint needs no key",
           local,
           {},
           kPass,
           "openai-compat endpoint {url}/v1",
           true},
          {"hosted endpoint without key",
           hosted,
           {},
           kFail,
           "openai-compat endpoint https://eu.api.openai.com/v1 requires an API key but none is "
           "set (export ZELKO_OPENAI_COMPAT_API_KEY)",
           false},
          {"hosted endpoint with key",
           {{"provider", "openai-compat"},
            {"openai_compat", {{"base_url", "https://api.openai.com/v1"}, {"model", "gpt-4o"}}}},
           {{"ZELKO_OPENAI_COMPAT_API_KEY", std::string(kOpenAIKey)}},
           kPass,
           "openai-compat endpoint https://api.openai.com/v1",
           true},
          {"a key inside the base URL is masked",
           {{"provider", "openai-compat"},
            {"openai_compat",
             {{"base_url", "http://gw:" + std::string(kUrlPassword) +
                               "@127.0.0.1:1/v1?k=" + std::string(kOpenAIKey)},
              {"api_key", kOpenAIKey}}}},
           {},
           kPass,
           "openai-compat endpoint http://****:****@127.0.0.1:1/v1?k=sk-p…3210",
           true},
          {"a credential in the query is masked by its name, whatever its length",
           {{"provider", "openai-compat"},
            {"openai_compat", {{"base_url", "http://127.0.0.1:1/v1?Api-Key=k7&model=m"}}}},
           {},
           kPass,
           "openai-compat endpoint http://127.0.0.1:1/v1?Api-Key=****&model=m",
           true},
          {"a short key leaves the words around it alone",
           {{"provider", "openai-compat"},
            {"openai_compat", {{"base_url", "http://ollama.lan:11434/v1"}, {"api_key", "ollama"}}}},
           {},
           kPass,
           "openai-compat endpoint http://ollama.lan:11434/v1",
           true},
          {"an unknown provider has no row", {{"provider", "gemini"}}, {}, "", std::nullopt, false},
      });
}

TEST_F(DoctorRowsTest, PolicyCountsTheBuiltInRulesWhateverTheConfigSays) {
  checkRows("policy",
            {
                {"defaults",
                 {},
                 {},
                 kPass,
                 "exec_mode=ask, 27 deny rules active (defaults are always included)",
                 true},
                {"added rules, duplicates and case folded",
                 {{"policy",
                   {{"exec_mode", "deny"}, {"deny_substrings", {" Curl ", "curl", "", "MKFS"}}}}},
                 {},
                 kPass,
                 "exec_mode=deny, 28 deny rules active (defaults are always included)",
                 true},
                {"an empty list removes nothing",
                 {{"policy", {{"deny_substrings", Json::array()}}}},
                 {},
                 kPass,
                 "exec_mode=ask, 27 deny rules active (defaults are always included)",
                 true},
                {"an empty mode reads as ask (and fails validation)",
                 {{"policy", {{"exec_mode", ""}}}},
                 {},
                 kPass,
                 "exec_mode=ask, 27 deny rules active (defaults are always included)",
                 false},
            });
}

// The report has the same thirteen rows whatever the state of exec
// confinement: readers of the report rely on its rows, and `chat` and `run`
// say on start whether commands are confined.
TEST_F(DoctorRowsTest, ExecConfinementAddsNoRow) {
  writeConfig(Json::object());
  std::vector<std::string> want;
  for (const Row& r : parseRows(doctor().out)) want.push_back(r.name);
  EXPECT_EQ(want, (std::vector<std::string>{"config", "config schema", "config permissions",
                                            "provider credentials", "provider reachability",
                                            "policy", "spend cap", "workspace isolation",
                                            "telegram", "data dir", "memory size", "sessions",
                                            "runtime"}));
  for (const char* value : {"off", "on", "no"}) {
    SCOPED_TRACE(value);
    const RunResult r = doctor({{"ZELKO_EXEC_CONFINEMENT", value}});
    std::vector<std::string> names;
    for (const Row& row : parseRows(r.out)) names.push_back(row.name);
    EXPECT_EQ(names, want);
    EXPECT_THAT(r.out, Not(HasSubstr("confinement")));
  }
}

TEST_F(DoctorRowsTest, SpendCapIsInertWithoutAPrice) {
  const Json unpriced = {{"provider", "openai-compat"},
                         {"openai_compat", {{"base_url", endpoint_.url()}, {"model", "phi-4"}}}};
  Json overridden = unpriced;
  overridden["limits"] = {{"output_usd_per_mtok", 2}};
  Json odd_name = unpriced;
  odd_name["openai_compat"]["model"] = "my \"odd\"\tmodel";
  checkRows(
      "spend cap",
      {
          {"priced model, default cap", {}, {}, kPass, "active: $5.00/day (fail-closed)", true},
          {"no caps",
           {{"limits", {{"daily_usd", 0}}}},
           {},
           kPass,
           "no daily cap set — zelko won't halt on spend. Set limits.daily_usd (or daily_tokens) "
           "to enable the brake.",
           true},
          {"unpriced model",
           unpriced,
           {},
           kFail,
           "limits.daily_usd is set but no price is known for \"phi-4\" — the DOLLAR cap is INERT. "
           "Set limits.input/output_usd_per_mtok.",
           false},
          {"model name quoted with escapes",
           odd_name,
           {},
           kFail,
           "limits.daily_usd is set but no price is known for \"my \\\"odd\\\"\\tmodel\" — the "
           "DOLLAR cap is INERT. Set limits.input/output_usd_per_mtok.",
           false},
          {"one price override prices it",
           overridden,
           {},
           kPass,
           "active: $5.00/day (fail-closed)",
           true},
          {"tokens only",
           {{"limits", {{"daily_usd", 0}, {"daily_tokens", 100000}}}},
           {},
           kPass,
           "active: 100000 tok/day (fail-closed)",
           true},
          {"an unpriced model with a token cap only",
           [&] {
             Json j = unpriced;
             j["limits"] = {{"daily_usd", 0}, {"daily_tokens", 1}};
             return j;
           }(),
           {},
           kPass,
           "active: 1 tok/day (fail-closed)",
           true},
          {"both caps",
           {{"limits", {{"daily_usd", 2.5}, {"daily_tokens", 100000}}}},
           {},
           kPass,
           "active: $2.50/day, 100000 tok/day (fail-closed)",
           true},
      });
}

TEST_F(DoctorRowsTest, WorkspaceMustStayOutsideTheDataDirectory) {
  const std::string data = home_.path() + "/state";
  auto dirs = [&](std::string workspace) {
    return Json{{"data_dir", data}, {"agent", {{"workspace_dir", std::move(workspace)}}}};
  };
  const char kOverlap[] =
      "workspace {home}/state{ws} overlaps data dir {home}/state — file tools could reach "
      "config.json and the event log";
  checkRows(
      "workspace isolation",
      {
          {"equal", dirs(data), {}, kFail, replaceAll(kOverlap, "{ws}", ""), false},
          {"equal in another spelling",
           dirs(data + "/./"),
           {},
           kFail,
           replaceAll(kOverlap, "{ws}", ""),
           false},
          {"inside", dirs(data + "/ws"), {}, kFail, replaceAll(kOverlap, "{ws}", "/ws"), false},
          {"containing",
           dirs(home_.path()),
           {},
           kFail,
           "workspace {home} overlaps data dir {home}/state — file tools could reach config.json "
           "and the event log",
           false},
          {"the root",
           dirs("/"),
           {},
           kFail,
           "workspace / overlaps data dir {home}/state — file tools could reach config.json and "
           "the event log",
           false},
          {"a sibling sharing the name's start",
           dirs(data + "2"),
           {},
           kPass,
           "{home}/state2 (disjoint from {home}/state)",
           true},
          {"relative paths are made absolute",
           {{"data_dir", "d"}, {"agent", {{"workspace_dir", "w"}}}},
           {},
           kPass,
           "{home}/w (disjoint from {home}/d)",
           true},
      });
}

// `chat` and `run` refuse a workspace that reaches the data directory through
// a symbolic link; doctor must see the same overlap, not the link's name.
TEST_F(DoctorRowsTest, AWorkspaceLinkedIntoTheDataDirectoryOverlapsIt) {
  const std::string data = home_.path() + "/state";
  ASSERT_TRUE(mkdirAll(data + "/ws"));
  ASSERT_EQ(::symlink((data + "/ws").c_str(), (home_.path() + "/ws-link").c_str()), 0);
  checkRows("workspace isolation",
            {{"linked",
              {{"data_dir", data}, {"agent", {{"workspace_dir", home_.path() + "/ws-link"}}}},
              {},
              kFail,
              "workspace {home}/ws-link overlaps data dir {home}/state — file tools could reach "
              "config.json and the event log",
              false}});
}

// The row names the paths the operator configured, made absolute: a linked
// workspace or data directory keeps its own name in the report.
TEST_F(DoctorRowsTest, PathsAreShownAsConfiguredNotWhereTheirLinksLead) {
  ASSERT_TRUE(mkdirAll(home_.path() + "/real/ws"));
  ASSERT_TRUE(mkdirAll(home_.path() + "/real/state"));
  ASSERT_EQ(::symlink((home_.path() + "/real/ws").c_str(), (home_.path() + "/ws-link").c_str()), 0);
  ASSERT_EQ(::symlink((home_.path() + "/real").c_str(), (home_.path() + "/top").c_str()), 0);
  checkRows("workspace isolation",
            {
                {"a linked workspace",
                 {{"data_dir", home_.path() + "/state"}, {"agent", {{"workspace_dir", "ws-link"}}}},
                 {},
                 kPass,
                 "{home}/ws-link (disjoint from {home}/state)",
                 true},
                {"a data directory under a linked parent",
                 {{"data_dir", "top/state"}, {"agent", {{"workspace_dir", "top/ws/../ws"}}}},
                 {},
                 kPass,
                 "{home}/top/ws (disjoint from {home}/top/state)",
                 true},
            });
}

TEST_F(DoctorRowsTest, TelegramNeedsATokenAndAnAllowlist) {
  checkRows(
      "telegram",
      {
          {"disabled", {{"telegram", {{"bot_token", kBotToken}}}}, {}, kPass, "disabled", true},
          {"no token",
           {{"telegram", {{"enabled", true}, {"allowed_chat_ids", {42}}}}},
           {},
           kFail,
           "enabled but bot_token missing",
           false},
          {"token and chats",
           {{"telegram",
             {{"enabled", true}, {"bot_token", kBotToken}, {"allowed_chat_ids", {1, -2}}}}},
           {},
           kPass,
           "token present (1234…wxyz), 2 allowlisted chats",
           true},
          {"token from the environment",
           {{"telegram", {{"enabled", true}, {"allowed_chat_ids", {7}}}}},
           {{"ZELKO_TELEGRAM_BOT_TOKEN", std::string(kShortKey)}},
           kPass,
           "token present (****), 1 allowlisted chats",
           true},
          {"no allowed chats",
           {{"telegram", {{"enabled", true}, {"bot_token", kBotToken}}}},
           {},
           kFail,
           "enabled but allowed_chat_ids empty — zelko refuses to run an open bot",
           false},
      });
}

TEST_F(DoctorCommandTest, ADataDirectoryThatCannotBeCreatedFails) {
  home_.write("blocker", "a file where a directory belongs");
  writeConfig({{"data_dir", home_.path() + "/blocker/data"}});
  const RunResult r = doctor();
  EXPECT_EQ(row(r, "data dir").mark, kFail);
  EXPECT_EQ(row(r, "data dir").msg, "mkdir " + home_.path() + "/blocker: not a directory");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(DoctorCommandTest, ARelativeDataDirectoryIsCreatedUnderTheWorkingDirectory) {
  writeConfig({{"data_dir", "state/zelko"}});
  const RunResult r = doctor();
  EXPECT_EQ(row(r, "data dir").mark, kPass);
  EXPECT_EQ(row(r, "data dir").msg, "state/zelko");
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() + "/state/zelko").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(DoctorRowsTest, MemoryOverTheQuarterBudgetIsAWarning) {
  // Estimates: 5996 ASCII bytes -> 1500 tokens, 2396 -> 600, 1596 -> 400.
  const std::string prompt_1500(5996, 'p');
  const std::string prompt_2001(8000, 'p');
  home_.write(".zelko/memory/cli_local.md", std::string(2396, 'm'));
  home_.write(".zelko/memory/telegram_42.md", std::string(1596, 'm'));
  checkRows(
      "memory size",
      {
          {"largest namespace over the quarter",
           {{"agent", {{"system_prompt", prompt_1500}}}},
           {},
           kWarn,
           "memory (cli_local) ≈600 tokens + system prompt ≈1500 exceeds the 2000-token "
           "quarter-budget and will be EXCLUDED — prune {home}/.zelko/memory/cli_local.md or "
           "shorten the system prompt",
           true},
          {"configured namespace within the quarter",
           {{"agent", {{"system_prompt", prompt_1500}, {"memory_namespace", "telegram:42"}}}},
           {},
           kPass,
           "namespace telegram:42, largest ≈400 tokens (budget 8000)",
           true},
          {"default prompt", {}, {}, kPass, "per-session, largest ≈600 tokens (budget 8000)", true},
          {"a larger budget",
           {{"agent", {{"system_prompt", prompt_1500}, {"context_budget_tokens", 9000}}}},
           {},
           kPass,
           "per-session, largest ≈600 tokens (budget 9000)",
           true},
      });

  // No memory at all, and a system prompt alone above the quarter.
  std::filesystem::remove_all(home_.path() + "/.zelko/memory");
  checkRows("memory size",
            {
                {"prompt alone over the quarter",
                 {{"agent", {{"system_prompt", prompt_2001}}}},
                 {},
                 kWarn,
                 "memory () ≈0 tokens + system prompt ≈2001 exceeds the 2000-token quarter-budget "
                 "and will be EXCLUDED — prune {home}/.zelko/memory/default.md or shorten the "
                 "system prompt",
                 true},
            });
}

TEST_F(DoctorCommandTest, SessionsAreCountedAndAnUnlistableDirectoryFails) {
  writeConfig(Json::object());
  home_.write(".zelko/sessions/cli_local.jsonl", "");
  home_.write(".zelko/sessions/telegram_42.jsonl", "");
  home_.write(".zelko/sessions/notes.txt", "");
  RunResult r = doctor();
  EXPECT_EQ(row(r, "sessions").mark, kPass);
  EXPECT_EQ(row(r, "sessions").msg, "2 session logs");

  std::filesystem::remove_all(home_.path() + "/.zelko/sessions");
  home_.write(".zelko/sessions", "a file where the directory belongs");
  r = doctor();
  EXPECT_EQ(row(r, "sessions").mark, kFail);
  EXPECT_EQ(row(r, "sessions").msg, "open " + home_.path() + "/.zelko/sessions: not a directory");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(DoctorCommandTest, ANewerSchemaIsReportedAsANotice) {
  writeConfig({{"schema_version", 2}});
  const RunResult r = doctor();
  EXPECT_EQ(row(r, "config schema").mark, kPass);
  EXPECT_EQ(row(r, "config schema").msg,
            "v1 — config declares schema v2 but this zelko understands up to v1; settings newer "
            "than v1 are ignored — upgrade zelko, or see docs/CONFIG-SCHEMA.md for the supported "
            "downgrade path");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(DoctorCommandTest, RowsAfterALoadFailureDescribeThePartlyLoadedRecord) {
  // Decoding goes on past a type error, so the telegram section still counts;
  // the environment is not applied.
  writeConfig({{"telegram", {{"enabled", true}}}, {"agent", {{"max_tool_turns", "eight"}}}});
  RunResult r = doctor();
  EXPECT_EQ(row(r, "config").mark, kFail);
  EXPECT_THAT(row(r, "config").msg,
              StartsWith("parse " + home_.path() + "/.zelko/config.json: json: cannot unmarshal"));
  EXPECT_EQ(row(r, "telegram").msg, "enabled but bot_token missing");

  // Only validation failed: the record is complete, environment included.
  writeConfig({{"anthropic", {{"api_key", nullptr}}}, {"agent", {{"context_budget_tokens", 999}}}});
  r = doctor({{"ZELKO_ANTHROPIC_API_KEY", std::string(kAnthropicKey)}});
  EXPECT_EQ(row(r, "config").msg, "agent.context_budget_tokens too small (min 1000)");
  EXPECT_EQ(row(r, "provider credentials").msg, "anthropic key present (sk-a…WXYZ)");
  EXPECT_EQ(row(r, "memory size").msg, "per-session, largest ≈0 tokens (budget 999)");
}

TEST_F(DoctorCommandTest, AnyHttpStatusCountsAsReachable) {
  for (const char* path : {"/", "/v1", "/missing"}) {
    SCOPED_TRACE(path);
    writeConfig({{"anthropic", {{"base_url", endpoint_.url() + path}}}});
    const RunResult r = doctor();
    EXPECT_EQ(row(r, "provider reachability").mark, kPass);
    EXPECT_EQ(
        row(r, "provider reachability").msg,
        endpoint_.url() + path + (std::string_view(path) == "/" ? " (HTTP 200)" : " (HTTP 404)"));
  }
}

TEST_F(DoctorCommandTest, AClosedPortIsOnlyAWarning) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  writeConfig({{"anthropic", {{"base_url", url}}}});
  const RunResult r = doctor();
  EXPECT_EQ(row(r, "provider reachability").mark, kWarn);
  EXPECT_THAT(row(r, "provider reachability").msg, StartsWith(url + ": Get \"" + url + "\": "));
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(DoctorCommandTest, AnEndpointThatNeverAnswersEndsAtTheProbesTimeLimit) {
  testing::SilentListener silent;
  writeConfig({{"anthropic", {{"base_url", silent.url()}}}});
  const RunResult r = doctor();
  EXPECT_EQ(row(r, "provider reachability").mark, kWarn);
  EXPECT_EQ(row(r, "provider reachability").msg,
            silent.url() + ": Get \"" + silent.url() +
                "\": request timed out after 5000 ms (client time-out)");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(DoctorCommandTest, SecretsInUrlsAndErrorTextsAreMasked) {
  const std::string url = "http://probe:" + std::string(kUrlPassword) +
                          "@127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) +
                          "/v1?key=" + std::string(kAnthropicKey);
  writeConfig({{"anthropic", {{"base_url", url}}},
               {"telegram", {{"enabled", true}, {"bot_token", kBotToken}}},
               {"provider", std::string(kOpenAIKey)}});
  // doctor() checks that none of the secrets is in the output.
  const RunResult r = doctor({{"ZELKO_OPENAI_COMPAT_API_KEY", std::string(kOpenAIKey)}});
  EXPECT_EQ(row(r, "config").msg, "provider must be anthropic or openai-compat, got \"sk-p…3210\"");
  EXPECT_THAT(row(r, "provider reachability").msg, StartsWith("http://****:****@127.0.0.1:"));
  EXPECT_THAT(row(r, "provider reachability").msg,
              HasSubstr("/v1?key=****: Get \"http://****:****@"));
}

// A user name of two letters used to be replaced in every word it occurs in,
// the probe's error text included.
TEST_F(DoctorCommandTest, AShortUserNameIsMaskedOnlyWhereItStands) {
  const int port = testing::unusedLoopbackPort();
  const std::string url = "http://Co:pw@127.0.0.1:" + std::to_string(port) + "/v1";
  writeConfig({{"anthropic", {{"base_url", url}}}});
  const RunResult r = doctor();
  const Row probe = row(r, "provider reachability");
  EXPECT_EQ(probe.mark, kWarn);
  EXPECT_THAT(probe.msg, StartsWith("http://****:****@127.0.0.1:" + std::to_string(port) +
                                    "/v1: Get \"http://****:****@127.0.0.1:"));
  EXPECT_THAT(probe.msg, HasSubstr("Couldn't connect to server"));
  EXPECT_THAT(probe.msg, Not(HasSubstr("Co:")));
}

// Configuration values reach the report's lines; their control characters
// must not reach the terminal or start a row of their own.
TEST_F(DoctorCommandTest, ControlCharactersOfConfigurationValuesAreShownEscaped) {
  writeConfig({{"anthropic", {{"model", "evil\x1b[2J\n ✔ fake row"}}},
               {"limits", {{"daily_usd", 5}}},
               {"data_dir", home_.path() + "/data\x07"}});
  const RunResult r = doctor();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\a'), std::string::npos);
  EXPECT_EQ(row(r, "fake row").name, "");
  EXPECT_EQ(
      row(r, "spend cap").msg,
      "limits.daily_usd is set but no price is known for \"evil\\x1b[2J\\n ✔ fake row\" — the "
      "DOLLAR cap is INERT. Set limits.input/output_usd_per_mtok.");
  EXPECT_EQ(row(r, "data dir").msg, home_.path() + "/data\\a");
}

}  // namespace
}  // namespace zelko
