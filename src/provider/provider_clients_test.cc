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

}  // namespace
}  // namespace zelko::provider
