#include "channel/telegram_bot_api.h"

#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/capture_stderr.h"
#include "testing/fake_bot_api.h"
#include "testing/fake_clock.h"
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

// A client of a fake Bot API, built as the channel builds its own; waits
// between tries pass at once and are recorded by the clock.
class BotApiTest : public ::testing::Test {
 protected:
  BotApiTest() : api_(kToken) {}

  // `origin` empty: the fake Bot API.
  std::unique_ptr<BotApi> bot(std::string origin = "") {
    return std::make_unique<BotApi>(kToken, origin.empty() ? api_.url() : origin,
                                    HttpClient::New(kBotApiHttpOptions), clock_);
  }
  std::vector<nanoseconds> waits() const { return clock_.sleeps(); }

  testing::FakeBotApi api_;
  testing::FakeClock clock_;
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

TEST_F(BotApiTest, PostsAFormToTheMethodUnderTheBotPath) {
  auto t = bot();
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

TEST_F(BotApiTest, ReportsEveryFailureFormWithoutTheToken) {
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
  auto t = bot();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    api_.script("getUpdates", {c.reply});
    auto r = t->api(Context(), "getUpdates", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().cause(), nullptr);
  }
}

TEST_F(BotApiTest, TheEnvelopeDecidesNotTheHttpStatus) {
  auto t = bot();
  api_.script("getUpdates", {{500, R"({"ok":true,"result":[]})"}});
  auto r = t->api(Context(), "getUpdates", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Result.is_array());
}

TEST_F(BotApiTest, ABodyBeyondFourMebibytesIsNotRead) {
  auto t = bot();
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
  const BotApi t(token, "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()),
                 HttpClient::New(kBotApiHttpOptions), systemClock());
  auto r = t.api(Context(), "getMe", {});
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
  const BotApi t(token, api.url(), HttpClient::New(kBotApiHttpOptions), systemClock());
  auto r = t.api(Context(), "getUpdates", {{"offset", {"1"}}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].method, "getUpdates");
  EXPECT_EQ(api.requests()[0].body, "offset=1");
}

TEST(RedactTest, ReplacesEveryFormOfTheToken) {
  const std::string token = "123:AB/c d";
  const BotApi t(token, "http://x", HttpClient::New(kBotApiHttpOptions), systemClock());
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
    EXPECT_EQ(t.redact(c.in), c.want);
  }
  Error wrapped = Error::wrap(Error("dial 123:AB/c d"), "outer");
  Error clean = t.redactErr(wrapped);
  EXPECT_EQ(clean.message(), "outer: dial <bot-token-redacted>");
  EXPECT_EQ(clean.cause(), nullptr);
}

TEST(RedactTest, AnEmptyTokenRedactsNothing) {
  const BotApi t("", "http://x", HttpClient::New(kBotApiHttpOptions), systemClock());
  EXPECT_EQ(t.redact("nothing: to hide"), "nothing: to hide");
  EXPECT_EQ(t.redact(""), "");
}

TEST_F(BotApiTest, SplitsLongRepliesIntoPiecesAtCharacterBoundaries) {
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
  auto t = bot();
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

TEST_F(BotApiTest, AnEmptyTextSendsNothing) {
  auto t = bot();
  EXPECT_TRUE(t->send(Context(), 7, ""));
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(BotApiTest, AFailedPieceStopsTheRestAndIsLoggedOnce) {
  auto t = bot();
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

TEST_F(BotApiTest, ARateLimitedPieceIsSentAgainAfterTheAskedWait) {
  auto t = bot();
  api_.script("sendMessage",
              {{0, ""},
               {429,
                R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3","parameters":{"retry_after":3}})"}});
  ASSERT_TRUE(t->send(Context(), 7, std::string(9000, 'a')));
  EXPECT_EQ(api_.sent().size(), 3u);
  EXPECT_THAT(waits(), ElementsAre(seconds(3)));
}

TEST_F(BotApiTest, ARateLimitThatNeverLiftsGivesUpAfterFiveAttempts) {
  auto t = bot();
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

TEST_F(BotApiTest, SentTextsNeverCarryTheToken) {
  auto t = bot();
  ASSERT_TRUE(t->send(Context(), 7, std::string("the token is ") + kToken));
  ASSERT_EQ(api_.sent().size(), 1u);
  EXPECT_EQ(api_.sent()[0].text, "the token is <bot-token-redacted>");
}

TEST_F(BotApiTest, AGraceLimitLetsAReplyOutAfterTheContextWasCancelled) {
  auto t = bot();
  Context stopped;
  stopped.cancel();
  EXPECT_FALSE(t->send(stopped, 7, "lost without grace"));
  EXPECT_TRUE(api_.sent().empty());
  ASSERT_TRUE(t->send(stopped, 7, std::string(5000, 'b'), seconds(5)));
  EXPECT_EQ(api_.sent().size(), 2u);
}

// A piece that got no response or a server error is sent again after a short
// back-off; one refused for itself is not.
TEST_F(BotApiTest, APieceIsSentAgainAfterAServerErrorWithABoundedBackOff) {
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
  auto t = bot();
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

TEST_F(BotApiTest, APieceThatGetsNoResponseIsTriedAFewTimesThenGivenUp) {
  auto t = bot("http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()));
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
TEST_F(BotApiTest, AReplyInFlightAtAStopIsCompletedNotSentAgain) {
  auto t = bot();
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

TEST_F(BotApiTest, AReplyThatCannotFinishIsAbandonedWhenTheGraceRunsOut) {
  auto t = bot();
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
TEST(APIBaseTest, ARefusedOriginFailsEveryCall) {
  const BotApi t(kToken, "http://bot-api.example:8081", HttpClient::New(kBotApiHttpOptions), systemClock());
  Status ready = t.ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(),
            "ZELKO_TELEGRAM_API_BASE=\"http://bot-api.example:8081\": plain http is accepted only "
            "for a loopback host (127.0.0.0/8, ::1, localhost), since every request carries the "
            "bot token; use https");
  auto got = t.api(Context(), "getUpdates", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), ready.error().message());
  testing::CaptureStderr log;
  Status sent = t.send(Context(), 7, "hello");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), ready.error().message());
}

}  // namespace
}  // namespace zelko::channel
