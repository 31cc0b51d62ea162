#include "provider/retry.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace zelko::provider {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::Reply;
using testing::ScriptedServer;

// Records the waits doWithRetry asks for instead of sleeping, so the schedule
// can be checked exactly and instantly.
struct WaitRecorder {
  testing::FakeClock clock;
  RetryPolicy policy() { return RetryPolicy{.clock = &clock}; }
  std::vector<nanoseconds> waits() const { return clock.sleeps(); }
};

RequestBuilder postTo(const std::string& url, std::atomic<int>* calls = nullptr) {
  return [url, calls]() -> Result<HttpRequest> {
    if (calls) ++*calls;
    return HttpRequest{.method = "POST", .url = url, .headers = {}, .body = "{}"};
  };
}

std::unique_ptr<HttpClient> newClient(size_t max_body = 0) {
  return HttpClient::New({.timeout = seconds(10), .max_body_bytes = max_body});
}

TEST(TransientStatusTest, IsTrueExactlyForOverloadRateLimitAndGatewayStatuses) {
  const std::set<int> transient = {429, 500, 502, 503, 504, 529};
  for (int status = 100; status < 600; ++status) {
    SCOPED_TRACE(status);
    EXPECT_EQ(transientStatus(status), transient.count(status) > 0);
  }
}

TEST(RetryAfterTest, WholeSecondsAreWaitedAndCappedAtAMinute) {
  struct Case {
    std::string_view header;
    nanoseconds want;
  };
  const Case kCases[] = {
      {"0", seconds(0)},    {"2", seconds(2)},
      {"+3", seconds(3)},   {"-0", seconds(0)},
      {"60", seconds(60)},  {"61", seconds(60)},
      {"120", seconds(60)}, {"99999999999999999999999", seconds(60)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(retryAfter(c.header, seconds(7)), c.want);
  }
}

TEST(RetryAfterTest, AnythingElseFallsBackToTheDelayPlusUpToHalfOfIt) {
  const std::string_view kHeaders[] = {
      "", "-1", "Wed, 21 Oct 2015 07:28:00 GMT", "2.5", " 2", "2 ", "+", "0x10", "1e3"};
  const nanoseconds fallback = milliseconds(500);
  for (std::string_view header : kHeaders) {
    SCOPED_TRACE(header);
    std::set<nanoseconds::rep> seen;
    for (int i = 0; i < 50; ++i) {
      nanoseconds d = retryAfter(header, fallback);
      EXPECT_GE(d, fallback);
      EXPECT_LE(d, fallback + fallback / 2);
      seen.insert(d.count());
    }
    EXPECT_GT(seen.size(), 1u) << "the wait should be jittered";
  }
}

TEST(RetryAfterTest, JitterIncludesBothEndsOfItsRange) {
  // With a 3 ns fallback the extra is 0 or 1 ns (integer halving, inclusive).
  std::set<nanoseconds::rep> seen;
  for (int i = 0; i < 500 && seen.size() < 2; ++i)
    seen.insert(retryAfter("", nanoseconds(3)).count());
  EXPECT_EQ(seen, (std::set<nanoseconds::rep>{3, 4}));
  EXPECT_EQ(retryAfter("", nanoseconds(1)), nanoseconds(1));
}

// The one test that runs the production schedule with real waits.
TEST(DoWithRetryTest, RecoversFromThreeUnavailableRepliesWithTheRealSchedule) {
  ScriptedServer server({{503, "busy"}, {503, "busy"}, {503, "busy"}, {200, "done"}});
  auto client = newClient();
  std::atomic<int> builds = 0;
  auto got =
      doWithRetry(Context(), *client, postTo(server.url() + "/x", &builds), kMaxResponseBytes);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "done");
  EXPECT_EQ(builds, 4);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Lower bounds are exact; the upper bounds allow for a loaded machine.
  const milliseconds kMin[] = {milliseconds(500), milliseconds(1000), milliseconds(2000)};
  const milliseconds kMax[] = {milliseconds(750), milliseconds(1500), milliseconds(3000)};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto gap = requests[i + 1].at - requests[i].at;
    EXPECT_GE(gap, kMin[i]);
    EXPECT_LT(gap, kMax[i] + milliseconds(1000));
  }
}

TEST(DoWithRetryTest, HandsBackTheFourthTransientResponseWithoutError) {
  ScriptedServer server({{529, "overloaded"}});
  auto client = newClient();
  WaitRecorder rec;
  auto got = doWithRetry(Context(), *client, postTo(server.url()), kMaxResponseBytes, rec.policy());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 529);
  EXPECT_EQ(got->body, "overloaded");
  EXPECT_EQ(server.count(), 4u);
  ASSERT_EQ(rec.waits().size(), 3u);
  const nanoseconds kBase[] = {milliseconds(500), seconds(1), seconds(2)};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(rec.waits()[i], kBase[i]);
    EXPECT_LE(rec.waits()[i], kBase[i] + kBase[i] / 2);
  }
}

TEST(DoWithRetryTest, NonTransientStatusesAreReturnedAfterOneRequest) {
  for (int status : {200, 201, 400, 401, 403, 404, 501}) {
    SCOPED_TRACE(status);
    ScriptedServer server({{status, "reply " + std::to_string(status)}});
    auto client = newClient();
    WaitRecorder rec;
    auto got =
        doWithRetry(Context(), *client, postTo(server.url()), kMaxResponseBytes, rec.policy());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->body, "reply " + std::to_string(status));
    EXPECT_EQ(server.count(), 1u);
    EXPECT_TRUE(rec.waits().empty());
  }
}

TEST(DoWithRetryTest, RetryAfterChoosesTheWaitAndTheDelayStillDoubles) {
  struct Case {
    std::string retry_after;
    nanoseconds min, max;  // of the first wait; the second always uses 1 s to 1.5 s
  };
  const Case kCases[] = {
      {"0", seconds(0), seconds(0)},
      {"2", seconds(2), seconds(2)},
      {"120", seconds(60), seconds(60)},
      {"-1", milliseconds(500), milliseconds(750)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", milliseconds(500), milliseconds(750)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.retry_after);
    ScriptedServer server({{429, "slow down", "text/plain", {{"Retry-After", c.retry_after}}},
                           {503, "busy"},
                           {200, "ok"}});
    auto client = newClient();
    WaitRecorder rec;
    auto got =
        doWithRetry(Context(), *client, postTo(server.url()), kMaxResponseBytes, rec.policy());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "ok");
    ASSERT_EQ(rec.waits().size(), 2u);
    EXPECT_GE(rec.waits()[0], c.min);
    EXPECT_LE(rec.waits()[0], c.max);
    EXPECT_GE(rec.waits()[1], seconds(1));
    EXPECT_LE(rec.waits()[1], milliseconds(1500));
  }
}

TEST(DoWithRetryTest, ConnectionFailuresBackOffWithoutJitterAndReturnTheLastError) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(zelko::testing::unusedLoopbackPort());
  auto client = newClient();
  WaitRecorder rec;
  std::atomic<int> builds = 0;
  auto got = doWithRetry(Context(), *client, postTo(url, &builds), kMaxResponseBytes, rec.policy());
  ASSERT_FALSE(got);
  EXPECT_EQ(builds, 4);
  EXPECT_THAT(rec.waits(), ::testing::ElementsAre(milliseconds(500), seconds(1), seconds(2)));
  EXPECT_FALSE(got.error().is(ErrorKind::kCanceled));
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("127.0.0.1"));
}

TEST(DoWithRetryTest, ACertificateThatDoesNotVerifyIsReturnedAtOnceAndUnchanged) {
  zelko::testing::TempDir tmp;
  zelko::testing::TestCa private_ca(tmp.path(), "private");
  zelko::testing::LoopbackServer server(private_ca.issue("endpoint", {"127.0.0.1"}));
  server.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.start();
  auto client = newClient();  // trusts the system's CAs, not this one
  const std::string url = server.url() + "/v1/messages";
  auto direct = client->Send(*postTo(url)(), Context());
  ASSERT_FALSE(direct);
  WaitRecorder rec;
  std::atomic<int> builds = 0;
  auto got = doWithRetry(Context(), *client, postTo(url, &builds), kMaxResponseBytes, rec.policy());
  client.reset();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::kCertificate)) << got.error().message();
  EXPECT_EQ(got.error().message(), direct.error().message());
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(rec.waits().empty());
  EXPECT_EQ(server.connections(), 2u);  // the direct send and one attempt
}

TEST(DoWithRetryTest, ABuilderFailureEndsTheCallAtOnce) {
  ScriptedServer server({{503, "busy"}});
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(zelko::testing::unusedLoopbackPort());
  int builds = 0;
  // Attempt 1 cannot connect, attempt 2 gets a 503, attempt 3 cannot be built.
  RequestBuilder build = [&]() -> Result<HttpRequest> {
    ++builds;
    if (builds == 3) return failf("cannot build request");
    return HttpRequest{
        .method = "POST", .url = builds == 1 ? refused : server.url(), .headers = {}, .body = ""};
  };
  auto client = newClient();
  WaitRecorder rec;
  auto got = doWithRetry(Context(), *client, build, kMaxResponseBytes, rec.policy());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cannot build request");
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(server.count(), 1u);
  ASSERT_EQ(rec.waits().size(), 2u);
  EXPECT_EQ(rec.waits()[0], milliseconds(500));
  EXPECT_GE(rec.waits()[1], seconds(1));
}

TEST(DoWithRetryTest, CancellingDuringAWaitReturnsTheContextErrorAtOnce) {
  ScriptedServer server({{503, "busy"}});
  auto client = newClient();
  Context ctx;
  // The wait really lasts (a minute and more) until the cancellation ends it.
  testing::FakeClock clock;
  clock.setPace(std::chrono::hours(1));
  RetryPolicy policy{.base_delay = seconds(60), .clock = &clock};
  auto result = std::async(std::launch::async, [&] {
    return doWithRetry(ctx, *client, postTo(server.url()), kMaxResponseBytes, policy);
  });
  ASSERT_TRUE(clock.waitForSleeps(1));
  ctx.cancel();
  ASSERT_EQ(result.wait_for(seconds(10)), std::future_status::ready);
  auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_EQ(server.count(), 1u);
}

TEST(DoWithRetryTest, AnExpiredDeadlineDuringAWaitReturnsDeadlineExceeded) {
  ScriptedServer server({{503, "busy"}});
  auto client = newClient();
  Context ctx = Context().withTimeout(milliseconds(200));
  auto got = doWithRetry(ctx, *client, postTo(server.url()), kMaxResponseBytes,
                         RetryPolicy{.base_delay = seconds(60)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(server.count(), 1u);
}

TEST(DoWithRetryTest, CancellingEndsAnInFlightRequest) {
  ScriptedServer server({Reply::hanging()});
  auto client = newClient();
  Context ctx;
  auto result = std::async(std::launch::async, [&] {
    return doWithRetry(ctx, *client, postTo(server.url()), kMaxResponseBytes,
                       RetryPolicy{.base_delay = seconds(60)});
  });
  ASSERT_TRUE(server.waitForRequests(1));
  ctx.cancel();
  ASSERT_EQ(result.wait_for(seconds(5)), std::future_status::ready);
  auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(server.count(), 1u);
}

TEST(DoWithRetryTest, ABodyBeyondTheLimitIsCutWithoutError) {
  std::string big(9 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  // Whether the client caps the body itself or not, the caller sees the same.
  for (size_t client_cap : {size_t{0}, kMaxResponseBytes}) {
    SCOPED_TRACE(client_cap);
    ScriptedServer server({{200, big, "text/plain"}});
    auto client = newClient(client_cap);
    auto got = doWithRetry(Context(), *client, postTo(server.url()), kMaxResponseBytes);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    ASSERT_EQ(got->body.size(), kMaxResponseBytes);
    EXPECT_TRUE(got->body == std::string_view(big).substr(0, kMaxResponseBytes));
  }
}

TEST(DoWithRetryTest, EachAttemptSendsAFreshRequest) {
  ScriptedServer server({{500, "e"}, {502, "e"}, {200, "ok"}});
  auto client = newClient();
  int builds = 0;
  RequestBuilder build = [&]() -> Result<HttpRequest> {
    ++builds;
    return HttpRequest{.method = "POST",
                       .url = server.url() + "/attempt",
                       .headers = {{"x-attempt", std::to_string(builds)}},
                       .body = "payload"};
  };
  WaitRecorder rec;
  auto got = doWithRetry(Context(), *client, build, kMaxResponseBytes, rec.policy());
  ASSERT_TRUE(got) << got.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].header("x-attempt"), std::to_string(i + 1));
    EXPECT_EQ(requests[i].body, "payload");
  }
}

TEST(BackoffListenerTest, HearsEveryWaitOfItsOwnThreadOnly) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(zelko::testing::unusedLoopbackPort());
  auto client = newClient();
  WaitRecorder rec;
  std::vector<nanoseconds> heard;
  std::vector<nanoseconds> outer_heard;
  BackoffListener outer([&](nanoseconds d) { outer_heard.push_back(d); });
  {
    BackoffListener inner([&](nanoseconds d) { heard.push_back(d); });
    // Another thread's call is not this listener's business.
    std::thread([&] {
      WaitRecorder other;
      (void)doWithRetry(Context(), *client, postTo(url), kMaxResponseBytes, other.policy());
    }).join();
    EXPECT_TRUE(heard.empty());
    (void)doWithRetry(Context(), *client, postTo(url), kMaxResponseBytes, rec.policy());
  }
  EXPECT_EQ(heard, rec.waits());
  EXPECT_THAT(heard, ::testing::ElementsAre(milliseconds(500), seconds(1), seconds(2)));
  // The inner listener gone, the outer one hears again; it heard nothing meanwhile.
  EXPECT_TRUE(outer_heard.empty());
  WaitRecorder again;
  (void)doWithRetry(Context(), *client, postTo(url), kMaxResponseBytes, again.policy());
  EXPECT_EQ(outer_heard.size(), 3u);
}

}  // namespace
}  // namespace zelko::provider

