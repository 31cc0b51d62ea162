#include "channel/telegram.h"

#include <cstdlib>
#include <future>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/capture_stderr.h"
#include "testing/fake_bot_api.h"
#include "testing/fake_turn_handler.h"
#include "testing/loopback_server.h"

namespace zelko::channel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "123456:AAbb-CCdd_EE";

config::TelegramConfig telegramConfig(std::string token = kToken) {
  config::TelegramConfig cfg;
  cfg.Enabled = true;
  cfg.BotToken = std::move(token);
  cfg.AllowedChatIDs = {7};
  return cfg;
}

TelegramOptions approvalWithin(nanoseconds limit) {
  TelegramOptions options;
  options.approval_timeout = limit;
  return options;
}

TelegramOptions originAt(std::string base) {
  TelegramOptions options;
  options.api_base = std::move(base);
  return options;
}

// A channel talking to a fake Bot API; rate-limit waits are recorded, not slept.
class TelegramTest : public ::testing::Test {
 protected:
  TelegramTest() : api_(kToken) {}

  std::unique_ptr<Telegram> channel(TelegramOptions options = {}) {
    options.api_base = api_.url();
    options.sleep = [this](const Context& ctx, nanoseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      return !ctx.cancelled();
    };
    return NewTelegram(telegramConfig(), handler_, "", std::move(options));
  }
  std::vector<nanoseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  testing::FakeBotApi api_;
  testing::FakeTurnHandler handler_;
  std::mutex mu_;
  std::vector<nanoseconds> waits_;
};

TEST(EncodeFormTest, SortsKeysAndEscapesValuesAsAQueryString) {
  struct Case {
    FormParams params;
    std::string want;
  };
  const Case kCases[] = {
      {{}, ""},
      {{{"offset", {"12"}}, {"allowed_updates", {R"(["message"])"}}, {"timeout", {"50"}}},
       "allowed_updates=%5B%22message%22%5D&offset=12&timeout=50"},
      {{{"text", {"a b&c=d+e/f?g#h%"}}}, "text=a+b%26c%3Dd%2Be%2Ff%3Fg%23h%25"},
      {{{"text", {"é\n-_.~"}}}, "text=%C3%A9%0A-_.~"},
      {{{"k", {"1", "2"}}, {"a b", {""}}}, "a+b=&k=1&k=2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encodeForm(c.params), c.want);
  }
}

TEST_F(TelegramTest, PostsAFormToTheMethodUnderTheBotPath) {
  auto t = channel();
  auto r = t->api(Context(), "sendMessage", {{"chat_id", {"7"}}, {"text", {"hi there"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Result["text"], "hi there");
  auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(requests[0].method, "sendMessage");
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "chat_id=7&text=hi+there");
}

TEST_F(TelegramTest, ReportsEveryFailureFormWithoutTheToken) {
  struct Case {
    std::string name;
    testing::FakeBotApi::Reply reply;
    std::string want;
  };
  std::string utf8_300;
  for (int i = 0; i < 300; ++i) utf8_300 += "é";
  std::string utf8_200;
  for (int i = 0; i < 200; ++i) utf8_200 += "é";
  const Case kCases[] = {
      {"ok false with a description",
       {400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"},
       "telegram getUpdates: Bad Request: chat not found"},
      {"a body that is not JSON", {502, "<html>bad gateway</html>"},
       "telegram getUpdates: bad response: <html>bad gateway</html>"},
      {"at most 200 characters of the body, counted as characters", {200, utf8_300},
       "telegram getUpdates: bad response: " + utf8_200},
      // Cut first, a prefix of the token would show; redacted first, only the
      // marker is cut.
      {"the token in a body is redacted before the cut", {200, std::string(190, 'x') + kToken},
       "telegram getUpdates: bad response: " + std::string(190, 'x') + "<bot-token"},
      {"ok of the wrong type", {200, R"({"ok":"yes","result":[]})"},
       R"(telegram getUpdates: bad response: {"ok":"yes","result":[]})"},
      {"a JSON value that is not an envelope", {200, "[1,2]"},
       "telegram getUpdates: bad response: [1,2]"},
      {"a description holding the token",
       {401, std::string(R"({"ok":false,"description":"Unauthorized for )") + kToken + "\"}"},
       "telegram getUpdates: Unauthorized for <bot-token-redacted>"},
  };
  auto t = channel();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    api_.script("getUpdates", {c.reply});
    auto r = t->api(Context(), "getUpdates", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().cause(), nullptr);
  }
}

TEST_F(TelegramTest, TheEnvelopeDecidesNotTheHttpStatus) {
  auto t = channel();
  api_.script("getUpdates", {{500, R"({"ok":true,"result":[]})"}});
  auto r = t->api(Context(), "getUpdates", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Result.is_array());
}

TEST_F(TelegramTest, ABodyBeyondFourMebibytesIsNotRead) {
  auto t = channel();
  std::string huge = R"({"ok":true,"result":")" + std::string(kMaxResponseBytes, 'a') + "\"}";
  api_.script("getUpdates", {{200, huge}});
  auto r = t->api(Context(), "getUpdates", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("telegram getUpdates: bad response: {"));
}

TEST(TelegramTransportTest, ATransportErrorQuotesTheUrlWithTheTokenRedacted) {
  // A token with characters that must be escaped in a URL: both its raw and
  // its escaped forms must be gone from the error.
  const std::string token = "42:ab/c d?e#f%g";
  testing::FakeTurnHandler handler;
  TelegramOptions options;
  options.api_base = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  auto t = NewTelegram(telegramConfig(token), handler, "", options);
  auto r = t->api(Context(), "getMe", {});
  ASSERT_FALSE(r);
  const std::string& text = r.error().message();
  EXPECT_THAT(text, HasSubstr("/bot<bot-token-redacted>/getMe"));
  EXPECT_THAT(text, Not(HasSubstr("42:ab")));
  EXPECT_THAT(text, Not(HasSubstr("%2F")));
  EXPECT_EQ(r.error().cause(), nullptr);
}

TEST(TelegramTransportTest, ATokenWithUrlCharactersStillReachesTheMethodAsked) {
  const std::string token = "42:ab/c d?e#f";
  testing::FakeBotApi api(token);
  testing::FakeTurnHandler handler;
  TelegramOptions options;
  options.api_base = api.url();
  auto t = NewTelegram(telegramConfig(token), handler, "", options);
  auto r = t->api(Context(), "getUpdates", {{"offset", {"1"}}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].method, "getUpdates");
  EXPECT_EQ(api.requests()[0].body, "offset=1");
}

TEST(RedactTest, ReplacesEveryFormOfTheToken) {
  testing::FakeTurnHandler handler;
  const std::string token = "123:AB/c d";
  auto t = NewTelegram(telegramConfig(token), handler, "", originAt("http://x"));
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"raw 123:AB/c d end", "raw <bot-token-redacted> end"},
      {"path 123:AB%2Fc%20d", "path <bot-token-redacted>"},
      {"lower 123:AB%2fc%20d", "lower <bot-token-redacted>"},
      {"form 123%3AAB%2Fc+d", "form <bot-token-redacted>"},
      {"form lower 123%3aAB%2fc+d", "form lower <bot-token-redacted>"},
      {"escaped 123%3AAB%2Fc%20d", "escaped <bot-token-redacted>"},
      {"twice 123:AB/c d123:AB/c d", "twice <bot-token-redacted><bot-token-redacted>"},
      {"a near miss 123:AB/c e stays", "a near miss 123:AB/c e stays"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(t->redact(c.in), c.want);
  }
  Error wrapped = Error::wrap(Error("dial 123:AB/c d"), "outer");
  Error clean = t->redactErr(wrapped);
  EXPECT_EQ(clean.message(), "outer: dial <bot-token-redacted>");
  EXPECT_EQ(clean.cause(), nullptr);
}

TEST(RedactTest, AnEmptyTokenRedactsNothing) {
  testing::FakeTurnHandler handler;
  auto t = NewTelegram(telegramConfig(""), handler, "", originAt("http://x"));
  EXPECT_EQ(t->redact("nothing: to hide"), "nothing: to hide");
  EXPECT_EQ(t->redact(""), "");
}

TEST_F(TelegramTest, SplitsLongRepliesIntoPiecesAtCharacterBoundaries) {
  const std::string a4000(4000, 'a');
  std::string replaced_4001;  // U+FFFD for each of 4,001 stray bytes
  for (int i = 0; i < 4001; ++i) replaced_4001 += "\xef\xbf\xbd";
  struct Case {
    std::string name, text;
    std::vector<size_t> sizes;
    std::string sent = "";  // what arrives, when it differs from the text
  };
  const Case kCases[] = {
      // Each invalid byte becomes U+FFFD, so the cut always has a character
      // boundary to stop at and every piece holds something.
      {"a reply starting with 4,001 stray continuation bytes", std::string(4001, '\x80') + "ok",
       {3999, 3999, 3999, 8}, replaced_4001 + "ok"},
      {"an invalid byte inside a short reply", "a\xff", {4}, "a\xef\xbf\xbd"},
      {"9,000 ASCII characters", std::string(9000, 'a'), {4000, 4000, 1000}},
      {"exactly 4,000 bytes", a4000, {4000}},
      {"4,001 bytes", a4000 + "b", {4000, 1}},
      {"a two-byte character across byte 4,000", std::string(3999, 'a') + "é" + "zz",
       {3999, 4}},
      {"a four-byte character across byte 4,000", std::string(3998, 'a') + "😀", {3998, 4}},
      {"a short reply", "hello", {5}},
  };
  auto t = channel();
  size_t seen = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(t->send(Context(), 7, c.text));
    auto sent = api_.sent();
    std::vector<size_t> sizes;
    std::string joined;
    for (size_t i = seen; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].chat_id, 7);
      sizes.push_back(sent[i].text.size());
      joined += sent[i].text;
    }
    seen = sent.size();
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, c.sent.empty() ? c.text : c.sent);
  }
}

TEST_F(TelegramTest, AnEmptyTextSendsNothing) {
  auto t = channel();
  EXPECT_TRUE(t->send(Context(), 7, ""));
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(TelegramTest, AFailedPieceStopsTheRestAndIsLoggedOnce) {
  auto t = channel();
  api_.script("sendMessage",
              {{0, ""}, {400, R"({"ok":false,"description":"Bad Request: chat not found"})"}});
  testing::CaptureStderr log;
  Status s = t->send(Context(), 7, std::string(9000, 'a'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "telegram sendMessage: Bad Request: chat not found");
  EXPECT_EQ(api_.requests("sendMessage").size(), 2u);
  EXPECT_EQ(api_.sent().size(), 1u);
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("telegram send to 7 failed: telegram sendMessage: Bad Request: chat "
                              "not found\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(TelegramTest, ARateLimitedPieceIsSentAgainAfterTheAskedWait) {
  auto t = channel();
  api_.script("sendMessage",
              {{0, ""},
               {429,
                R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3","parameters":{"retry_after":3}})"}});
  ASSERT_TRUE(t->send(Context(), 7, std::string(9000, 'a')));
  EXPECT_EQ(api_.sent().size(), 3u);
  EXPECT_THAT(waits(), ElementsAre(seconds(3)));
}

TEST_F(TelegramTest, ARateLimitThatNeverLiftsGivesUpAfterFiveAttempts) {
  auto t = channel();
  const testing::FakeBotApi::Reply limited{
      429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 99999","parameters":{"retry_after":99999}})"};
  api_.script("sendMessage", std::vector<testing::FakeBotApi::Reply>(5, limited));
  Status s = t->send(Context(), 7, "hello");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "telegram sendMessage: Too Many Requests: retry after 99999");
  EXPECT_EQ(api_.requests("sendMessage").size(), 5u);
  // Four waits, each capped at five minutes.
  EXPECT_EQ(waits(), std::vector<nanoseconds>(4, std::chrono::minutes(5)));
}

TEST_F(TelegramTest, SentTextsNeverCarryTheToken) {
  auto t = channel();
  ASSERT_TRUE(t->send(Context(), 7, std::string("the token is ") + kToken));
  ASSERT_EQ(api_.sent().size(), 1u);
  EXPECT_EQ(api_.sent()[0].text, "the token is <bot-token-redacted>");
}

TEST_F(TelegramTest, AGraceLimitLetsAReplyOutAfterTheContextWasCancelled) {
  auto t = channel();
  Context stopped;
  stopped.cancel();
  EXPECT_FALSE(t->send(stopped, 7, "lost without grace"));
  EXPECT_TRUE(api_.sent().empty());
  ASSERT_TRUE(t->send(stopped, 7, std::string(5000, 'b'), seconds(5)));
  EXPECT_EQ(api_.sent().size(), 2u);
}

// A piece that got no response or a server error is sent again after a short
// back-off; one refused for itself is not.
TEST_F(TelegramTest, APieceIsSentAgainAfterAServerErrorWithABoundedBackOff) {
  using R = testing::FakeBotApi::Reply;
  struct Case {
    std::string name;
    std::vector<R> script;
    bool ok;
    size_t requests;
    std::vector<nanoseconds> waits;
  };
  const R gateway(502, "<html>502 Bad Gateway</html>");
  const R internal(500, R"({"ok":false,"error_code":500,"description":"Internal Server Error"})");
  const R unavailable(503, "");
  const R bad_request(
      400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})");
  const Case kCases[] = {
      {"a gateway error page, then a server error, then success",
       {gateway, internal},
       true,
       3,
       {seconds(1), seconds(2)}},
      {"an error envelope that says 500 under HTTP 200",
       {R(200, R"({"ok":false,"error_code":500,"description":"Internal Server Error"})")},
       true,
       2,
       {seconds(1)}},
      {"a server that stays down",
       std::vector<R>(5, unavailable),
       false,
       5,
       {seconds(1), seconds(2), seconds(4), seconds(8)}},
      {"a refusal of the request itself", {bad_request}, false, 1, {}},
  };
  auto t = channel();
  size_t seen_requests = 0, seen_waits = 0, seen_sent = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    api_.script("sendMessage", c.script);
    testing::CaptureStderr log;
    Status s = t->send(Context(), 7, "the reply");
    EXPECT_EQ(s.has_value(), c.ok);
    const size_t requests = api_.requests("sendMessage").size();
    EXPECT_EQ(requests - seen_requests, c.requests);
    seen_requests = requests;
    std::vector<nanoseconds> w = waits();
    EXPECT_EQ(
        std::vector<nanoseconds>(w.begin() + static_cast<std::ptrdiff_t>(seen_waits), w.end()),
        c.waits);
    seen_waits = w.size();
    const size_t sent = api_.sent().size();
    EXPECT_EQ(sent - seen_sent, c.ok ? 1u : 0u);
    seen_sent = sent;
    const std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.ok ? 0 : 1) << text;
  }
}

TEST_F(TelegramTest, APieceThatGetsNoResponseIsTriedAFewTimesThenGivenUp) {
  TelegramOptions options;
  options.sleep = [this](const Context& ctx, nanoseconds d) {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    return !ctx.cancelled();
  };
  options.api_base = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  auto t = NewTelegram(telegramConfig(), handler_, "", std::move(options));
  testing::CaptureStderr log;
  Status s = t->send(Context(), 7, "the reply");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("/bot<bot-token-redacted>/sendMessage"));
  EXPECT_EQ(waits(), (std::vector<nanoseconds>{seconds(1), seconds(2), seconds(4), seconds(8)}));
  EXPECT_THAT(log.text(), HasSubstr("telegram send to 7 failed: Post \"http://127.0.0.1:"));
}

// The stop comes while the reply's request is on its way: it is completed,
// not abandoned and made again (Telegram may already have it, and the chat
// would read it twice).
TEST_F(TelegramTest, AReplyInFlightAtAStopIsCompletedNotSentAgain) {
  auto t = channel();
  api_.holdSends();
  Context ctx;
  auto sent =
      std::async(std::launch::async, [&] { return t->send(ctx, 7, "the reply", seconds(60)); });
  ASSERT_TRUE(api_.waitForRequests("sendMessage", 1));
  ctx.cancel();  // the stop, while the server holds the request
  api_.releaseSends();
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(api_.requests("sendMessage").size(), 1u);
  ASSERT_EQ(api_.sent().size(), 1u);
  EXPECT_EQ(api_.sent()[0].text, "the reply");
}

TEST_F(TelegramTest, AReplyThatCannotFinishIsAbandonedWhenTheGraceRunsOut) {
  auto t = channel();
  api_.holdSends();  // never released: the server has gone quiet
  Context ctx;
  testing::CaptureStderr log;
  auto sent = std::async(std::launch::async,
                         [&] { return t->send(ctx, 7, "the reply", milliseconds(50)); });
  ASSERT_TRUE(api_.waitForRequests("sendMessage", 1));
  ctx.cancel();
  Status s = sent.get();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("context canceled"));
  EXPECT_EQ(api_.requests("sendMessage").size(), 1u);
  EXPECT_THAT(log.text(), HasSubstr("telegram send to 7 failed: "));
  api_.releaseSends();
}

// --- approvals -------------------------------------------------------------

// The code of the last approval prompt sent (the word after "yes ").
std::string lastCode(const testing::FakeBotApi& api) {
  auto sent = api.sent();
  std::smatch m;
  static const std::regex code_re("Reply exactly:  yes (\\S+)\n");
  if (sent.empty() || !std::regex_search(sent.back().text, m, code_re)) return "";
  return m[1];
}

class ApprovalTest : public TelegramTest {
 protected:
  // Starts an approval for chat 7 and returns its code once the prompt is out.
  std::string ask(Telegram& t) {
    // Counted before the approval starts: its prompt may be out before the
    // count would otherwise be taken.
    const size_t before = api_.sent().size();
    result_ = std::async(std::launch::async, [&t] { return t.ApproveFor(7, "exec", "rm -rf /tmp/x"); });
    EXPECT_TRUE(api_.waitForSent(before + 1));
    return lastCode(api_);
  }
  policy::Answer result() { return result_.get(); }

  std::future<policy::Answer> result_;
};

using policy::Answer;

TEST_F(ApprovalTest, PromptsInTheChatWithTheDetailsDisplayFormAndACode) {
  TelegramOptions options;
  options.approval_timeout = milliseconds(1);
  auto t = channel(options);
  EXPECT_EQ(t->ApproveFor(7, "exec", "echo a\n\x1b[31mred\x1b[0m"), Answer::kExpired);
  ASSERT_EQ(api_.sent().size(), 1u);
  const std::string code = lastCode(api_);
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{8}"))) << code;
  EXPECT_EQ(api_.sent()[0].chat_id, 7);
  EXPECT_EQ(api_.sent()[0].text,
            "⚠ approval needed — exec\n\necho a [31mred[0m\n\nReply exactly:  yes " + code +
                "\n(expires in 2 minutes; anything else denies)");
}

TEST_F(ApprovalTest, AnswersAsATable) {
  // Not consumed: an ordinary message. From the approval's chat it still
  // denies the approval at once ("anything else denies"); from another chat
  // it leaves the approval waiting.
  struct Case {
    std::string name;
    std::string answer;  // "%s" stands for the code
    int64_t chat;
    bool consumed;
    Answer ended;  // kExpired: still waiting afterwards
  };
  const Case kCases[] = {
      {"YES with the code in capitals", "YES %S", 7, true, Answer::kApproved},
      {"y", "y %s", 7, true, Answer::kApproved},
      {"approve with words after the code", "approve %s please", 7, true, Answer::kApproved},
      {"deny", "deny %s", 7, true, Answer::kDenied},
      {"n", "n %s", 7, true, Answer::kDenied},
      {"NO in capitals", "NO %s", 7, true, Answer::kDenied},
      {"spaces and tabs around and between", "  yes\t %s  ", 7, true, Answer::kApproved},
      {"from another chat", "yes %s", 8, false, Answer::kExpired},
      {"another message from another chat", "hello", 8, false, Answer::kExpired},
      {"yes alone", "yes", 7, false, Answer::kDenied},
      {"ok is not a decision word", "ok %s", 7, false, Answer::kDenied},
      {"a wrong code", "yes 00000000", 7, false, Answer::kDenied},
      {"the code first", "%s yes", 7, false, Answer::kDenied},
      {"something else entirely", "what are you doing?", 7, false, Answer::kDenied},
  };
  auto t = channel(approvalWithin(seconds(60)));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string code = ask(*t);
    std::string answer = c.answer;
    std::string upper = code;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (auto pos = answer.find("%S"); pos != std::string::npos) answer.replace(pos, 2, upper);
    if (auto pos = answer.find("%s"); pos != std::string::npos) answer.replace(pos, 2, code);
    EXPECT_EQ(t->answerApproval(c.chat, answer), c.consumed);
    if (c.ended != Answer::kExpired) {
      EXPECT_EQ(result(), c.ended);
      EXPECT_FALSE(t->answerApproval(7, "yes " + code));  // the code is used up
    } else {
      // Still waiting: the right answer ends it.
      ASSERT_TRUE(t->answerApproval(7, "no " + code));
      EXPECT_EQ(result(), Answer::kDenied);
    }
  }
}

TEST_F(ApprovalTest, ACodeIsUsedUpByItsAnswer) {
  auto t = channel(approvalWithin(seconds(60)));
  const std::string code = ask(*t);
  ASSERT_TRUE(t->answerApproval(7, "yes " + code));
  EXPECT_EQ(result(), Answer::kApproved);
  EXPECT_FALSE(t->answerApproval(7, "yes " + code));
}

TEST_F(ApprovalTest, NoAnswerInTimeDeniesAndRetiresTheCode) {
  TelegramOptions options;
  options.approval_timeout = milliseconds(20);
  auto t = channel(options);
  const std::string code = ask(*t);
  EXPECT_EQ(result(), Answer::kExpired);
  EXPECT_FALSE(t->answerApproval(7, "yes " + code));
}

TEST_F(ApprovalTest, ChatZeroIsDeniedWithoutAsking) {
  auto t = channel();
  EXPECT_EQ(t->ApproveFor(0, "exec", "ls"), Answer::kUnavailable);
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(ApprovalTest, APromptThatCannotBeSentDeniesAtOnce) {
  auto t = channel(approvalWithin(std::chrono::hours(1)));
  api_.script("sendMessage", {{403, R"({"ok":false,"description":"Forbidden: bot was blocked by the user"})"}});
  testing::CaptureStderr log;
  EXPECT_EQ(t->ApproveFor(7, "exec", "ls"), Answer::kUnavailable);
  EXPECT_THAT(log.text(), HasSubstr("telegram: approval prompt to 7 failed to send: telegram "
                                    "sendMessage: Forbidden: bot was blocked by the user\n"));
}

TEST_F(ApprovalTest, TheChatApproverAsksInItsOwnChat) {
  auto t = channel(approvalWithin(seconds(60)));
  ChatApprover approver(*t, 7);
  auto allowed = std::async(std::launch::async, [&] { return approver.Approve("exec", "ls"); });
  ASSERT_TRUE(api_.waitForSent(1));
  EXPECT_EQ(api_.sent()[0].chat_id, 7);
  ASSERT_TRUE(t->answerApproval(7, "yes " + lastCode(api_)));
  EXPECT_EQ(allowed.get(), policy::Verdict(Answer::kApproved));
}

TEST(NonceTest, CodesAreEightLowerCaseHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code = newNonce();
    ASSERT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{8}"))) << code;
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 195u);
}

TEST(RandDurationTest, StaysBelowItsBound) {
  EXPECT_EQ(randDuration(nanoseconds(0)), nanoseconds(0));
  EXPECT_EQ(randDuration(nanoseconds(-5)), nanoseconds(0));
  EXPECT_EQ(randDuration(nanoseconds(1)), nanoseconds(0));
  for (int i = 0; i < 1000; ++i) {
    nanoseconds d = randDuration(milliseconds(500));
    ASSERT_GE(d, nanoseconds(0));
    ASSERT_LT(d, milliseconds(500));
  }
}

TEST(APIBaseTest, TheEnvironmentReplacesTheBuiltInOrigin) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string want;
  };
  const Case kCases[] = {
      {nullptr, "https://api.telegram.org"},
      {"", "https://api.telegram.org"},
      {"http://127.0.0.1:8081", "http://127.0.0.1:8081"},
      {"http://127.0.0.1:8081/", "http://127.0.0.1:8081"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env) {
      ::setenv("ZELKO_TELEGRAM_API_BASE", c.env, 1);
    } else {
      ::unsetenv("ZELKO_TELEGRAM_API_BASE");
    }
    Result<std::string> base = telegramAPIBase();
    ASSERT_TRUE(base) << base.error().message();
    EXPECT_EQ(*base, c.want);
  }
  ::unsetenv("ZELKO_TELEGRAM_API_BASE");
}

// The token is part of every request URL: whoever sees a plain request to
// another machine holds the bot.
TEST(APIBaseTest, PlainHttpIsAcceptedOnlyForALoopbackHost) {
  struct Case {
    std::string_view base;
    std::string_view error;  // empty: accepted
  };
  constexpr std::string_view kPlain =
      ": plain http is accepted only for a loopback host (127.0.0.0/8, ::1, localhost), since "
      "every request carries the bot token; use https";
  const Case kCases[] = {
      {"https://api.telegram.org", ""},
      {"https://botapi.example.net:8443/tg", ""},
      {"HTTPS://10.0.0.5", ""},
      {"http://127.0.0.1:8081", ""},
      {"http://127.9.9.9", ""},
      {"http://localhost:8081", ""},
      {"http://[::1]:8081", ""},
      {"http://10.0.0.5:8081", kPlain},
      {"http://api.telegram.org", kPlain},
      {"http://127.0.0.1.nip.example", kPlain},
      {"http://localhost.evil.example", kPlain},
      {"http://evil.example#@127.0.0.1", kPlain},
      {"ftp://127.0.0.1", ": the scheme must be https (or http for a loopback host)"},
      {"api.telegram.org", " is not an http or https URL with a host"},
      {"http://", " is not an http or https URL with a host"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base);
    Status got = checkAPIBase(c.base);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "ZELKO_TELEGRAM_API_BASE=\"" + std::string(c.base) + "\"" + std::string(c.error));
    }
  }
}

TEST(APIBaseTest, ARefusalShowsNoCredentialAndNoControlCharacter) {
  Status got = checkAPIBase("http://bot:hunter2@relay.example/\x1b[2J");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              ::testing::StartsWith("ZELKO_TELEGRAM_API_BASE=\"http://****:****@relay.example/"
                                    "\\x1b[2J\""));
}

TEST(APIBaseTest, ARefusedOriginIsNeverSentARequest) {
  testing::FakeTurnHandler handler;
  for (bool from_env : {false, true}) {
    SCOPED_TRACE(from_env ? "from the environment" : "given");
    TelegramOptions options;
    if (from_env) {
      ::setenv("ZELKO_TELEGRAM_API_BASE", "http://bot-api.example:8081", 1);
    } else {
      options.api_base = "http://bot-api.example:8081";
    }
    auto t = NewTelegram(telegramConfig(), handler, "", options);
    ::unsetenv("ZELKO_TELEGRAM_API_BASE");
    auto got = t->api(Context(), "getUpdates", {});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("plain http is accepted only"));
    Status run = t->Run(Context());
    ASSERT_FALSE(run);
    EXPECT_THAT(run.error().message(), ::testing::StartsWith("telegram: ZELKO_TELEGRAM_API_BASE="));
  }
}

TEST(APIBaseTest, NewTelegramUsesTheEnvironmentWhenNoOriginIsGiven) {
  testing::FakeBotApi api(kToken);
  ::setenv("ZELKO_TELEGRAM_API_BASE", api.url().c_str(), 1);
  testing::FakeTurnHandler handler;
  auto t = NewTelegram(telegramConfig(), handler, "");
  ::unsetenv("ZELKO_TELEGRAM_API_BASE");
  ASSERT_TRUE(t->api(Context(), "getUpdates", {}));
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST(DecodeUpdatesTest, ReadsWhatTheBotNeedsAsATable) {
  struct Case {
    std::string name, json;
    bool ok;
    std::string want;  // a summary of the decoded updates, or the error text
  };
  auto summary = [](const std::vector<DecodedUpdate>& us) {
    std::string out;
    for (const DecodedUpdate& d : us) {
      out += d.id ? std::to_string(*d.id) : "?";
      if (!d.update) {
        out += " error=" + d.update.error().message() + ";";
        continue;
      }
      const TgUpdate& u = *d.update;
      EXPECT_EQ(d.id, u.UpdateID);
      if (u.Message) {
        out += " chat=" + std::to_string(u.Message->Chat.ID) + "/" + u.Message->Chat.Type;
        out += " from=" + (u.Message->From ? std::to_string(u.Message->From->ID) : "none");
        out += " text=" + u.Message->Text;
      }
      out += ";";
    }
    return out;
  };
  const Case kCases[] = {
      {"null is no updates", "null", true, ""},
      {"an empty list", "[]", true, ""},
      {"a message with every field",
       R"([{"update_id":5,"message":{"text":"hi","from":{"id":9,"username":"op"},"chat":{"id":-1001234567890123,"type":"supergroup"}}}])",
       true, "5 chat=-1001234567890123/supergroup from=9 text=hi;"},
      {"no from, no type, unknown keys",
       R"([{"update_id":6,"edited":1,"message":{"text":"x","chat":{"id":7}}}])", true,
       "6 chat=7/ from=none text=x;"},
      {"an update without a message", R"([{"update_id":7,"callback_query":{}}])", true, "7;"},
      {"a message without text", R"([{"update_id":8,"message":{"chat":{"id":7},"photo":[]}}])",
       true, "8 chat=7/ from=none text=;"},
      {"the largest id", R"([{"update_id":9223372036854775807}])", true, "9223372036854775807;"},
      {"not a list", R"({"update_id":1})", false,
       "json: cannot unmarshal object into field result of type []update"},
      // One element of the wrong shape fails alone; its id is kept when it
      // can be read.
      {"text of the wrong type",
       R"([{"update_id":1,"message":{"text":5,"chat":{"id":7}}},{"update_id":2}])", true,
       "1 error=json: cannot unmarshal number 5 into field result[0].message.text of type "
       "string;2;"},
      {"an element that is not an object", R"([{"update_id":1},"x"])", true,
       "1;? error=json: cannot unmarshal string into field result[1] of type update;"},
      {"a number for the sender's username",
       R"([{"update_id":3,"message":{"text":"a","from":{"id":5,"username":12},"chat":{"id":7}}}])",
       true,
       "3 error=json: cannot unmarshal number 12 into field result[0].message.from.username of "
       "type string;"},
      {"a string for the update id",
       R"([{"update_id":"4","message":{"text":"a","chat":{"id":7}}}])", true,
       "? error=json: cannot unmarshal string into field result[0].update_id of type int64;"},
      {"a string for the chat id", R"([{"update_id":5,"message":{"text":"a","chat":{"id":"7"}}}])",
       true,
       "5 error=json: cannot unmarshal string into field result[0].message.chat.id of type "
       "int64;"},
      {"a message that is a list", R"([{"update_id":6,"message":[1]}])", true,
       "6 error=json: cannot unmarshal array into field result[0].message of type message;"},
      {"an update id past 2^63", R"([{"update_id":9223372036854775808}])", true,
       "? error=json: cannot unmarshal number 9223372036854775808 into field result[0].update_id "
       "of type int64;"},
      {"a chat id past 2^63",
       R"([{"update_id":7,"message":{"text":"a","chat":{"id":9223372036854775808}}}])", true,
       "7 error=json: cannot unmarshal number 9223372036854775808 into field "
       "result[0].message.chat.id of type int64;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto updates = decodeUpdates(*parseJson(c.json));
    ASSERT_EQ(updates.has_value(), c.ok);
    EXPECT_EQ(c.ok ? summary(*updates) : updates.error().message(), c.want);
  }
}

TEST(OffsetAfterTest, AcknowledgesAnUpdateWithoutOverflowing) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(offsetAfter(0), 1);
  EXPECT_EQ(offsetAfter(41), 42);
  EXPECT_EQ(offsetAfter(max - 1), max);
  EXPECT_EQ(offsetAfter(max), max);
}

}  // namespace
}  // namespace zelko::channel
