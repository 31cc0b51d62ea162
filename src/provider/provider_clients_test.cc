// What both provider clients promise alike, run on each: a cancelled context
// ends a call in flight, one client serves many sessions at once, and an
// endpoint whose certificate does not verify is given up at once.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider/anthropic.h"
#include "provider/openai_compat.h"
#include "testing/provider_clients.h"
#include "testing/loopback_server.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace zelko::provider {
namespace {

using testing::Reply;
using testing::ScriptedServer;
using testing::userSays;

template <typename P>
class ProviderClientTest : public ::testing::Test {
 protected:
  using Client = testing::ProviderClient<P>;
};

using Providers = ::testing::Types<Anthropic, OpenAICompat>;
TYPED_TEST_SUITE(ProviderClientTest, Providers);

TYPED_TEST(ProviderClientTest, CancellationEndsAnInFlightCallPromptly) {
  ScriptedServer server({Reply::hanging()});
  auto client = TestFixture::Client::make(server.url());
  Context ctx;
  auto result = std::async(std::launch::async,
                           [&] { return client->Chat(ctx, "", userSays("hi"), {}, 100); });
  ASSERT_TRUE(server.waitForRequests(1));
  ctx.cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(server.count(), 1u);  // a cancelled call is not retried
}

TYPED_TEST(ProviderClientTest, ConcurrentCallsShareOneClient) {
  ScriptedServer server({{200, TestFixture::Client::kOkBody}});
  auto client = TestFixture::Client::make(server.url());
  std::vector<std::future<Result<Response>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return client->Chat(Context(), "", userSays("session " + std::to_string(i)), {}, 100);
    }));
  }
  for (auto& call : calls) {
    auto got = call.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Text, "ok");
  }
  EXPECT_EQ(server.count(), 4u);
}

TYPED_TEST(ProviderClientTest, AnUntrustedCertificateEndsTheCallAfterOneAttempt) {
  testing::TempDir tmp;
  testing::TestCa private_ca(tmp.path(), "private");
  testing::LoopbackServer server(private_ca.issue("endpoint", {"127.0.0.1"}));
  server.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(TestFixture::Client::kOkBody, "application/json");
  });
  server.start();
  auto got = [&] {
    auto client = TestFixture::Client::make(server.url());  // trusts the system's CAs
    return client->Chat(Context(), "", userSays("hi"), {}, 100);
  }();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::kCertificate)) << got.error().message();
  EXPECT_EQ(server.connections(), 1u);  // one handshake, no retry
}

// Counts a provider cannot have meant (negative, or past any real use) are
// read as the numbers they are, whatever their JSON form, so that the turn
// loop can judge them; the reply itself does not fail.
TYPED_TEST(ProviderClientTest, UsageCountsOfAnyNumberFormAreRead) {
  struct Case {
    std::string in, out;
    int64_t want_in, want_out;
  };
  const Case kCases[] = {
      {"-9e12", "50", -9'000'000'000'000, 50},
      {"-50", "-1", -50, -1},
      {"9e18", "9000000000000000000", 9'000'000'000'000'000'000, 9'000'000'000'000'000'000},
      {"18446744073709551615", "1e300", INT64_MAX, INT64_MAX},
      {"-1e300", "12.7", INT64_MIN, 12},
      {"null", "7", 0, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in + " " + c.out);
    ScriptedServer server({{200, TestFixture::Client::answer(R"("ok")", c.in, c.out)}});
    auto client = TestFixture::Client::make(server.url());
    auto got = client->Chat(Context(), "", userSays("hi"), {}, 100);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->InputTokens, c.want_in);
    EXPECT_EQ(got->OutputTokens, c.want_out);
  }
}

// Text that is not valid Unicode inside a reply (a lone UTF-16 surrogate
// escape, bytes that are not UTF-8) is read as U+FFFD instead of failing
// the turn.
TYPED_TEST(ProviderClientTest, InvalidTextInAReplyBecomesReplacementCharacters) {
  struct Case {
    std::string name, text, want;
  };
  const Case kCases[] = {
      {"lone high surrogate", R"("a\ud800b")", "a\uFFFDb"},
      {"lone low surrogate", R"("\udc00")", "\uFFFD"},
      {"high surrogate at the end", R"("x\uD83D")", "x\uFFFD"},
      {"two high surrogates", R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {"valid pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"escaped backslash before u", R"("\\ud800")", "\\ud800"},
      {"byte that is not UTF-8", "\"a\xff" "b\"", "a\uFFFDb"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{200, TestFixture::Client::answer(c.text, "1", "1")}});
    auto client = TestFixture::Client::make(server.url());
    auto got = client->Chat(Context(), "", userSays("hi"), {}, 100);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Text, c.want);
  }
}

}  // namespace
}  // namespace zelko::provider
