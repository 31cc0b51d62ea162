// The report's rows against real parts: the probe talks to loopback servers
// (answering with any status, redirecting, refusing, never answering), memory
// and session files live in a temp directory. The command-level tests under
// tests/doctor cover every row through the built binary; these cover what is
// easier to see from inside: the exact rendering, the probe's request, its
// time limit with a short client, and the tie rules of the memory row.

#include "doctor/doctor.h"

#include <atomic>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/loopback_server.h"
#include "testing/raw_request_capture.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"

namespace zelko::doctor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kAnthropicKey = "sk-ant-api03-unit-test-key-0123456789";

class DoctorTest : public ::testing::Test {
 protected:
  DoctorTest() {
    cfg().DataDir = dir_.file("data");
    cfg().Agent.WorkspaceDir = dir_.file("workspace");
    cfg().Anthropic.APIKey = kAnthropicKey;
    cfg().Anthropic.BaseURL = closedUrl();
  }

  config::Config& cfg() { return loaded_.config; }
  static std::string closedUrl() {
    return "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  }

  std::vector<Check> run() { return runChecks(loaded_, dir_.file("config.json"), *probe_); }

  // The row with this name; fails the test when there is none.
  static Check row(const std::vector<Check>& checks, std::string_view name) {
    for (const Check& c : checks) {
      if (c.name == name) return c;
    }
    ADD_FAILURE() << "no row " << name;
    return {};
  }

  testing::TempDir dir_;
  config::Loaded loaded_{config::Default(), {}};
  std::unique_ptr<HttpClient> probe_ = HttpClient::New(probeClientOptions());
};

TEST_F(DoctorTest, RowsComeInTheirFixedOrder) {
  std::vector<std::string> names;
  for (const Check& c : run()) names.push_back(c.name);
  EXPECT_THAT(names, ::testing::ElementsAre(
                         "config", "config schema", "config permissions", "provider credentials",
                         "provider reachability", "policy", "spend cap", "workspace isolation",
                         "telegram", "data dir", "memory size", "sessions", "runtime"));
}

TEST_F(DoctorTest, AnyHttpStatusCountsAsReachableAndRedirectsAreNotFollowed) {
  testing::LoopbackServer elsewhere;
  std::atomic<int> elsewhere_hits{0};
  elsewhere.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere_hits;
    res.status = 200;
  });
  elsewhere.start();
  testing::LoopbackServer endpoint;
  endpoint.server().Get(R"(/status/(\d+))",
                        [&](const httplib::Request& req, httplib::Response& res) {
                          res.status = std::stoi(req.matches[1]);
                          if (res.status / 100 == 3)
                            res.set_header("Location", elsewhere.url() + "/landing");
                          res.set_content(std::string(100000, 'x'), "text/plain");  // left unread
                        });
  endpoint.start();

  for (int status : {200, 204, 301, 302, 307, 401, 404, 405, 500, 503}) {
    SCOPED_TRACE(status);
    const std::string url = endpoint.url() + "/status/" + std::to_string(status);
    cfg().Anthropic.BaseURL = url;
    const Check c = row(run(), "provider reachability");
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.msg, url + " (HTTP " + std::to_string(status) + ")");
  }
  EXPECT_EQ(elsewhere_hits, 0);
}

TEST_F(DoctorTest, TheProbeSendsNoCredentials) {
  testing::RawRequestCapture capture;
  cfg().Anthropic.BaseURL = capture.url() + "/v1";
  EXPECT_TRUE(row(run(), "provider reachability").ok);
  const std::string head = capture.head();
  EXPECT_THAT(head, StartsWith("GET /v1 HTTP/1.1\r\n"));
  EXPECT_THAT(head, Not(HasSubstr(std::string(kAnthropicKey))));
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_THAT(lower, Not(HasSubstr("x-api-key:")));
  EXPECT_THAT(lower, Not(HasSubstr("authorization:")));
}

TEST_F(DoctorTest, TheProbedUrlIsTheSelectedProvidersBaseUrl) {
  const std::string anthropic = closedUrl();
  const std::string openai = closedUrl() + "/v1";
  cfg().Anthropic.BaseURL = anthropic;
  cfg().OpenAI.BaseURL = openai;
  struct Case {
    const char* provider;
    const std::string& url;
  };
  // Anything but exactly "openai-compat" probes the Anthropic endpoint.
  const Case kCases[] = {{"anthropic", anthropic},
                         {"openai-compat", openai},
                         {"OpenAI-Compat", anthropic},
                         {"", anthropic}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.provider);
    cfg().Provider = c.provider;
    EXPECT_THAT(row(run(), "provider reachability").msg, StartsWith(c.url + ": Get \""));
  }
}

TEST_F(DoctorTest, AClosedPortIsOnlyAWarning) {
  const std::string url = cfg().Anthropic.BaseURL;
  const std::vector<Check> checks = run();
  const Check c = row(checks, "provider reachability");
  EXPECT_FALSE(c.ok);
  EXPECT_TRUE(c.warn);
  EXPECT_THAT(c.msg, StartsWith(url + ": Get \"" + url + "\": "));
  EXPECT_TRUE(renderReport(checks).healthy);
}

TEST_F(DoctorTest, AnEndpointThatNeverAnswersEndsAtTheProbesTimeLimit) {
  testing::SilentListener silent;
  cfg().Anthropic.BaseURL = silent.url();
  probe_ = HttpClient::New(probeClientOptions(std::chrono::milliseconds(200)));
  const Check c = row(run(), "provider reachability");
  EXPECT_TRUE(c.warn);
  EXPECT_EQ(c.msg, silent.url() + ": Get \"" + silent.url() +
                       "\": request timed out after 200 ms (client time-out)");
}

TEST_F(DoctorTest, ProbeErrorsThatQuoteTheUrlShowNoSecret) {
  const int port = testing::unusedLoopbackPort();
  cfg().Anthropic.BaseURL = "http://gw-user:gw-password-1234@127.0.0.1:" + std::to_string(port) +
                            "/v1?key=" + std::string(kAnthropicKey);
  const Check c = row(run(), "provider reachability");
  EXPECT_TRUE(c.warn);
  EXPECT_THAT(c.msg, Not(HasSubstr(std::string(kAnthropicKey))));
  EXPECT_THAT(c.msg, Not(HasSubstr("gw-password-1234")));
  EXPECT_THAT(c.msg, Not(HasSubstr("gw-user")));
  EXPECT_THAT(c.msg, StartsWith("http://****:****@127.0.0.1:" + std::to_string(port) +
                                "/v1?key=****: Get \"http://****:****@127.0.0.1:" +
                                std::to_string(port) + "/v1?key=****\": "));
}

TEST(ReportRedactorTest, MasksKeysByValueAndUrlCredentialsByTheirPlace) {
  config::Config cfg;
  cfg.Anthropic.APIKey = "sk-ant-api03-AAAAAAAAAAAA";
  cfg.OpenAI.APIKey = "ollama";  // too short to be searched for
  cfg.Telegram.BotToken = "123456:CCCCCCCCCCCCCCCC";
  cfg.Anthropic.BaseURL = "https://ul:proxy-pass-DDDD@gw.example/?api_key=Q1";
  cfg.OpenAI.BaseURL = "http://ollama.lan:11434/v1";
  const Redactor redact = reportRedactor(cfg);
  struct Case {
    std::string_view text, want;
  };
  const Case kCases[] = {
      {"sk-ant-api03-AAAAAAAAAAAA and 123456:CCCCCCCCCCCCCCCC", "sk-a…AAAA and 1234…CCCC"},
      {"https://ul:proxy-pass-DDDD@gw.example/?api_key=Q1",
       "https://****:****@gw.example/?api_key=****"},
      // The short user name and the short key leave other words alone.
      {"Could not resolve host: gw.example; uly", "Could not resolve host: gw.example; uly"},
      {"http://ollama.lan:11434/v1: Could not resolve host: ollama.lan",
       "http://ollama.lan:11434/v1: Could not resolve host: ollama.lan"},
      // A long password is hidden even where it stands alone.
      {"password proxy-pass-DDDD refused", "password **** refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact(c.text), c.want);
  }
}

TEST_F(DoctorTest, MemoryRowTakesTheLargestNamespaceAndTheFirstOnATie) {
  struct Case {
    const char* name;
    const char* memory_namespace;
    std::vector<std::pair<std::string, std::string>> files;  // namespace file stem, content
    std::string want;
  };
  const std::string eight(8, 'x');   // estimate 3
  const std::string forty(40, 'x');  // estimate 11
  const Case kCases[] = {
      {"no files", "", {}, "per-session, largest ≈0 tokens (budget 8000)"},
      {"largest wins",
       "",
       {{"a", eight}, {"b", forty}, {"c", eight}},
       "per-session, largest ≈11 tokens (budget 8000)"},
      {"configured namespace only",
       "b",
       {{"a", forty}, {"b", eight}},
       "namespace b, largest ≈3 tokens (budget 8000)"},
      {"configured namespace without a file",
       "cli:local",
       {{"a", forty}},
       "namespace cli:local, largest ≈0 tokens (budget 8000)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    cfg().DataDir = data.path();
    cfg().Agent.MemoryNamespace = c.memory_namespace;
    for (const auto& [stem, content] : c.files) data.write("memory/" + stem + ".md", content);
    const Check check = row(run(), "memory size");
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.msg, c.want);
  }

  // Over the quarter: the tie goes to the first namespace listed, and the row
  // names its file.
  testing::TempDir data;
  cfg().DataDir = data.path();
  cfg().Agent.MemoryNamespace = "";
  cfg().Agent.ContextBudgetTokens = 1000;            // quarter 250
  cfg().Agent.SystemPrompt = std::string(996, 's');  // estimate 250
  data.write("memory/zeta.md", eight);
  data.write("memory/alpha.md", eight);
  const Check over = row(run(), "memory size");
  EXPECT_TRUE(over.warn);
  EXPECT_EQ(over.msg,
            "memory (alpha) ≈3 tokens + system prompt ≈250 exceeds the 250-token quarter-budget "
            "and will be EXCLUDED — prune " +
                data.path() + "/memory/alpha.md or shorten the system prompt");
}

TEST_F(DoctorTest, SessionsThatCannotBeListedFailTheReport) {
  testing::TempDir data;
  cfg().DataDir = data.path();
  data.write("sessions", "a file where the directory belongs");
  const std::vector<Check> checks = run();
  const Check c = row(checks, "sessions");
  EXPECT_FALSE(c.ok);
  EXPECT_FALSE(c.warn);
  EXPECT_EQ(c.msg, "open " + data.path() + "/sessions: not a directory");
  EXPECT_FALSE(renderReport(checks).healthy);
}

TEST_F(DoctorTest, ALoadErrorIsTheFirstRowAndTheOtherRowsDescribeTheReturnedRecord) {
  loaded_.status = fail(Error("parse /x/config.json: token " + std::string(kAnthropicKey)));
  cfg().Telegram.Enabled = true;
  const std::vector<Check> checks = run();
  const Check first = row(checks, "config");
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.msg, "parse /x/config.json: token sk-a…6789");
  EXPECT_EQ(row(checks, "telegram").msg, "enabled but bot_token missing");
}

TEST(RenderReportTest, PadsNamesMarksRowsAndClosesWithTheVerdict) {
  struct Case {
    const char* name;
    std::vector<Check> checks;
    std::string want;
  };
  const Case kCases[] = {
      {"all passed",
       {{"config", true, false, "/h/.zelko/config.json"}, {"telegram", true, true, "disabled"}},
       " ✔ config                 /h/.zelko/config.json\n"
       " ✔ telegram               disabled\n"
       "\nzelko doctor: all critical checks passed.\n"},
      {"a warning still passes",
       {{"provider reachability", false, true, "down"}},
       " ⚠ provider reachability  down\n"
       "\nzelko doctor: all critical checks passed.\n"},
      {"a failure fails",
       {{"spend cap", false, false, "inert"}, {"runtime", true, false, ""}},
       " ✘ spend cap              inert\n"
       " ✔ runtime                \n"
       "\nzelko doctor: FAILURES above must be fixed before `zelko run`.\n"},
      {"control characters of a value are shown escaped, line breaks included",
       {{"spend cap", false, false, "no price for \"m\x1b[2J\nFAKE\a\" —"}},
       " ✘ spend cap              no price for \"m\\x1b[2J\\nFAKE\\a\" —\n"
       "\nzelko doctor: FAILURES above must be fixed before `zelko run`.\n"},
      {"a name longer than the column is not cut",
       {{"a-name-longer-than-22-chars", true, false, "m"}},
       " ✔ a-name-longer-than-22-chars m\n"
       "\nzelko doctor: all critical checks passed.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Report r = renderReport(c.checks);
    EXPECT_EQ(r.text, c.want);
    EXPECT_EQ(r.healthy, c.want.find("FAILURES") == std::string::npos);
  }
}

}  // namespace
}  // namespace zelko::doctor
