// The HTTP client against a real HTTP server on 127.0.0.1. Slow handlers
// block on gates that the test opens, so nothing here sleeps to wait.

#include "base/http_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/loopback_server.h"

namespace zelko {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-way latch with a bounded wait, shared between a test and its handlers.
class Gate {
 public:
  // Sets the flag under the lock and wakes every waiter at once. The release gate is shared by all
  // stalling handlers, so a single open frees each of them.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // A check that does not block. The endless body provider polls it on each chunk, and the
  // time-out test polls it to see whether a request reached its handler.
  bool isOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }
  // Returns true if the gate opens within `limit` and false when the limit runs out. The predicate
  // makes an open that happened before the call count as well, because the latch never closes
  // again.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  // The flag, not the condition variable, is the state that matters; a wakeup without `open_` set
  // goes back to waiting.
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// Plain builders: designated initializers that skip members trip
// -Wmissing-field-initializers on g++ 12.
HttpRequest request(std::string method, std::string url, HttpHeaders headers = {},
                    std::string body = {}) {
  // Fills each member by hand, with headers and body defaulting to empty, so a GET built here
  // carries no body.
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}
HttpRequest get(std::string url) { return request("GET", std::move(url)); }

// A zero time-out means the request has no time limit, and a zero cap means the body is unlimited,
// as HttpClientOptions defines them.
std::unique_ptr<HttpClient> newClient(std::chrono::milliseconds timeout, size_t cap = 0) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.max_body_bytes = cap;
  return HttpClient::New(options);
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Blocked handlers are let go before the server stops, even after a failure.
  void TearDown() override {
    // Each stalling handler waits on `release_` for up to ten seconds. Opening the gate first ends
    // those waits at once instead of letting them run out their time.
    release_->open();
    server_.stop();
  }

  std::string url(std::string_view path) const { return server_.url() + std::string(path); }

  // A handler that reports its arrival and then holds the response back.
  httplib::Server::Handler stallingHandler(std::shared_ptr<Gate> arrived) {
    // The lambda holds its own shared_ptr to `release_`, so the gate stays alive for as long as a
    // handler thread still uses it. `arrived` opens before the wait, which tells the test that its
    // request is now held at the server.
    return [arrived, release = release_](const httplib::Request&, httplib::Response& res) {
      arrived->open();
      // The ten-second bound ends the handler even if the test never opens the gate. Afterwards
      // "late" is sent to whatever client is still there.
      release->wait(10s);
      res.set_content("late", "text/plain");
    };
  }

  // A handler that sends the start of a body, reports it, and then holds the
  // rest back.
  httplib::Server::Handler stallingBodyHandler(std::shared_ptr<Gate> mid_body) {
    return [mid_body, release = release_](const httplib::Request&, httplib::Response& res) {
      // The provider writes 7 bytes and opens `mid_body`, so the client already has the headers
      // and part of the body when it is told to stop. A failed write, meaning the peer has gone,
      // returns false without opening the gate.
      res.set_chunked_content_provider("text/plain",
                                       [mid_body, release](size_t, httplib::DataSink& sink) {
                                         if (!sink.write("partial", 7)) return false;
                                         mid_body->open();
                                         release->wait(10s);
                                         // Ends the chunked stream once the gate opens or the wait
                                         // runs out. Returning true reports that the provider
                                         // succeeded.
                                         sink.done();
                                         return true;
                                       });
    };
  }

  testing::LoopbackServer server_;
  std::shared_ptr<Gate> release_ = std::make_shared<Gate>();
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_content(req.get_header_value("X-Api-Key") + "|" + req.get_header_value("Content-Type") +
                        "|" + req.body,
                    "text/plain");
  };
  server_.server().Get("/echo", echo);
  server_.server().Post("/echo", echo);
  server_.start();

  // 1 MiB of bytes 0..252 repeating, so a NUL byte appears every 253 bytes. This checks that
  // neither the request nor the response body is cut at a zero byte.
  std::string binary(1 << 20, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i % 253);
  struct Case {
    std::string name;
    HttpRequest request;
    std::string want_body;
  };
  // The GET case sends neither a Content-Type nor a body, so the echo has two empty fields:
  // "k1||".
  const Case kCases[] = {
      {"get", request("GET", url("/echo"), {{"X-Api-Key", "k1"}}), "k1||"},
      {"post json",
       request("POST", url("/echo"), {{"Content-Type", "application/json"}, {"X-Api-Key", "k2"}},
               R"({"a":1})"),
       R"(k2|application/json|{"a":1})"},
      {"post binary",
       request("POST", url("/echo"), {{"Content-Type", "application/octet-stream"}}, binary),
       "|application/octet-stream|" + binary},
  };
  // One client serves all three cases, so keep-alive reuse is exercised between the cases too.
  auto client = newClient(10s);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<HttpResponse> res = client->Send(c.request, Context());
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    // The server sets "X-Method", but the lookup is in lower case, which tests that header()
    // matches names without regard to case.
    EXPECT_EQ(res->header("x-method"), c.request.method);
    // Sizes are compared first and the bodies with EXPECT_TRUE, so a mismatch does not print a
    // megabyte of binary data.
    EXPECT_EQ(res->body.size(), c.want_body.size());
    EXPECT_TRUE(res->body == c.want_body);
    EXPECT_FALSE(res->truncated);
  }
}

TEST_F(HttpClientTest, ReturnsEveryStatusAsAResponse) {
  server_.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // The redirect points to a path that answers "followed". Getting "status body" back shows that
    // the 302 itself was returned.
    if (res.status == 302) res.set_header("Location", "/elsewhere");
    res.set_content("status body", "text/plain");
  });
  server_.server().Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("followed", "text/plain");
  });
  server_.start();

  auto client = newClient(0ms);
  for (int status : {200, 204, 302, 400, 401, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    Result<HttpResponse> res =
        client->Send(get(url("/status/" + std::to_string(status))), Context());
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, status);
    // A 204 response carries no body, so only its status is checked.
    if (status != 204) {
      EXPECT_EQ(res->body, "status body");  // a redirect is not followed
    }
  }
}

TEST_F(HttpClientTest, ExposesResponseHeadersAsReceived) {
  server_.server().Get("/h", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-One", "1");
    res.set_header("X-Multi", "a");
    res.set_header("X-Multi", "b");
    res.set_header("Retry-After", "7");
    res.set_content("ok", "text/plain");
  });
  server_.start();

  Result<HttpResponse> res = newClient(0ms)->Send(get(url("/h")), Context());
  ASSERT_TRUE(res.has_value()) << res.error().message();
  std::vector<std::string> multi;
  bool saw_one = false;
  // Each entry must be a real header. No status line may be mixed in, and no line ending may be
  // left on a value.
  for (const auto& [name, value] : res->headers) {
    EXPECT_FALSE(name.empty());
    EXPECT_FALSE(name.starts_with("HTTP/")) << name;
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
    if (name == "X-Multi") multi.push_back(value);
    if (name == "X-One" && value == "1") saw_one = true;
  }
  EXPECT_TRUE(saw_one);
  // Repeated headers are kept as separate entries, in the order received.
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(res->header("retry-after"), "7");
  EXPECT_EQ(res->header("RETRY-AFTER"), "7");
  // With two X-Multi values, header() returns the first one only.
  EXPECT_EQ(res->header("x-multi"), "a");
  EXPECT_EQ(res->header("missing"), "");
}

TEST_F(HttpClientTest, TruncatesBodiesAtTheCapWithoutError) {
  server_.server().Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
  });
  server_.start();

  struct Case {
    size_t size, cap, want_size;
    bool truncated;
  };
  // Truncation is reported only when the body is longer than the cap. For example, 1001 bytes with
  // a cap of 1000 gives 1000 bytes and truncated, while exactly 1000 gives 1000 bytes and not
  // truncated. A cap of 0 lets the whole 1 MiB through.
  const Case kCases[] = {
      {10000, 1000, 1000, true}, {1001, 1000, 1000, true}, {1000, 1000, 1000, false},
      {999, 1000, 999, false},   {0, 1000, 0, false},      {1 << 20, 0, 1 << 20, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " cap " + std::to_string(c.cap));
    // A new client for each case, because the body cap belongs to the client and not to the
    // request.
    auto client = newClient(0ms, c.cap);
    Result<HttpResponse> res =
        client->Send(get(url("/bytes/" + std::to_string(c.size))), Context());
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), c.want_size);
    EXPECT_EQ(res->truncated, c.truncated);
  }
}

TEST_F(HttpClientTest, StopsReadingAnEndlessBodyAtTheCap) {
  server_.server().Get(
      "/endless", [release = release_](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [release](size_t, httplib::DataSink& sink) {
          // The stream ends only once the gate opens, which TearDown does. Until then each call
          // writes another 16 KiB chunk.
          if (release->isOpen()) {
            sink.done();
            return true;
          }
          const std::string chunk(16384, 'y');
          return sink.write(chunk.data(), chunk.size());
        });
      });
  server_.start();

  // The deadline turns a client that keeps reading into a failure, not a hang.
  Context ctx = Context().withTimeout(20s);
  // The 4096-byte cap is smaller than one chunk. The client has to stop reading there and return
  // success with truncated set, instead of reading forever.
  Result<HttpResponse> res = newClient(0ms, 4096)->Send(get(url("/endless")), ctx);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, std::string(4096, 'y'));
  EXPECT_TRUE(res->truncated);
}

TEST_F(HttpClientTest, TheClientTimeOutEndsASlowRequest) {
  auto arrived = std::make_shared<Gate>();
  server_.server().Get("/slow", stallingHandler(arrived));
  server_.start();

  // The time-out must end a request the handler holds. On a slow machine,
  // or in an instrumented build, the request may take longer than 100 ms to
  // get there, so the limit doubles until one does.
  for (auto limit = 100ms;; limit *= 2) {
    SCOPED_TRACE(limit.count());
    auto start = Clock::now();
    // A new client for each limit, since the time-out is a client option.
    Result<HttpResponse> res = newClient(limit)->Send(get(url("/slow")), Context());
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is(ErrorKind::kTimeout)) << res.error().message();
    EXPECT_FALSE(res.error().is(ErrorKind::kCanceled));
    // The handler would hold the response for ten seconds, so finishing within limit + 5 s shows
    // that the time-out cut the request short.
    EXPECT_LT(Clock::now() - start, limit + 5s);  // the handler would hold on for ten
    // The limit runs 100, 200, 400, 800, 1600, 3200 ms, so there are at most six attempts.
    if (arrived->isOpen() || limit >= 3200ms) break;
  }
  EXPECT_TRUE(arrived->isOpen());
}

TEST_F(HttpClientTest, CancellingTheContextEndsTheCallPromptly) {
  auto before_headers = std::make_shared<Gate>();
  auto mid_body = std::make_shared<Gate>();
  server_.server().Get("/slow-headers", stallingHandler(before_headers));
  server_.server().Get("/slow-body", stallingBodyHandler(mid_body));
  server_.start();

  struct Case {
    std::string path;
    std::shared_ptr<Gate> reached;
  };
  const Case kCases[] = {{"/slow-headers", before_headers}, {"/slow-body", mid_body}};
  // The client's 30-second time-out is far longer than the test, so only the cancellation can end
  // these calls.
  auto client = newClient(30s);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Context root;
    // Cancelling `root` has to reach `ctx`, which is derived from it; the test depends on this
    // propagation.
    Context ctx = root.withCancel();
    Clock::time_point cancelled_at{};
    // The canceller waits until the server reports that it has reached the chosen point. It then
    // stamps the time and cancels, so the measured delay covers only the client's reaction.
    std::thread canceller([&] {
      c.reached->wait(10s);
      cancelled_at = Clock::now();
      root.cancel();
    });
    Result<HttpResponse> res = client->Send(get(url(c.path)), ctx);
    Clock::time_point returned_at = Clock::now();
    // Joining first makes the write to `cancelled_at` visible before it is read below.
    canceller.join();
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is(ErrorKind::kCanceled)) << res.error().message();
    EXPECT_NE(res.error().message().find("context canceled"), std::string::npos)
        << res.error().message();
    // For example, a client that noticed the cancel only when its 30-second time-out ran out would
    // fail this 500 ms bound by a wide margin.
    EXPECT_LT(returned_at - cancelled_at, 500ms);
  }
}

TEST_F(HttpClientTest, TheContextDeadlineEndsTheCall) {
  auto arrived = std::make_shared<Gate>();
  server_.server().Get("/slow", stallingHandler(arrived));
  server_.start();

  auto start = Clock::now();
  // The client has no time-out of its own, so only the context's 100 ms deadline can end the call.
  // It reports kDeadlineExceeded, not kTimeout.
  Result<HttpResponse> res = newClient(0ms)->Send(get(url("/slow")), Context().withTimeout(100ms));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(ErrorKind::kDeadlineExceeded)) << res.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(HttpClientTest, ACancelledContextSendsNothing) {
  std::atomic<int> requests{0};
  server_.server().Get("/count", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("x", "text/plain");
  });
  server_.start();

  Context ctx;
  // The context is cancelled before Send is called. A request count of zero at the server shows
  // that nothing was sent at all.
  ctx.cancel();
  Result<HttpResponse> res = newClient(0ms)->Send(get(url("/count")), ctx);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(requests, 0);
}

TEST_F(HttpClientTest, ARefusedConnectionIsAnErrorNamingTheRequest) {
  const std::string target =
      "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) + "/v1/messages";
  struct Case {
    std::string method, prefix;
  };
  // The message starts with the method, written with a capital and the rest in lower case,
  // followed by the quoted URL, as the header documents for transport failures.
  const Case kCases[] = {{"GET", "Get \"" + target + "\": "},
                         {"POST", "Post \"" + target + "\": "}};
  auto client = newClient(10s);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    Result<HttpResponse> res = client->Send(request(c.method, target), Context());
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().message().starts_with(c.prefix)) << res.error().message();
    // Something must follow the prefix, namely the cause of the failure.
    EXPECT_GT(res.error().message().size(), c.prefix.size());
    EXPECT_FALSE(res.error().is(ErrorKind::kTimeout));
    EXPECT_FALSE(res.error().is(ErrorKind::kCanceled));
  }
}

TEST_F(HttpClientTest, ServesConcurrentRequestsFromOneClient) {
  server_.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("n=" + std::string(req.matches[1]), "text/plain");
  });
  server_.start();

  auto client = newClient(10s);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // 4 threads each send 8 requests, 32 in all. `t * 100 + i` gives every request its own number,
  // so a response handed to the wrong caller fails the body check.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(t * 100 + i);
        Result<HttpResponse> res = client->Send(get(url("/n/" + n)), Context());
        if (res && res->status == 200 && res->body == "n=" + n) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 32);
}

// Every client of the process shares the connections: requests one after
// another, from two clients and with both methods, travel over one.
TEST_F(HttpClientTest, RequestsOneAfterAnotherShareOneConnection) {
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.path, "text/plain");
  };
  server_.server().Get(".*", echo);
  server_.server().Post(".*", echo);
  // Raises how many requests the server serves on one connection, so a close caused by the server
  // cannot account for a new connection.
  server_.server().set_keep_alive_max_count(testing::kKeepAliveRequests);
  server_.start();
  {
    auto provider = newClient(10s, 1 << 20);
    auto bot = newClient(10s);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      // Requests 2 and 5 go through the second client. Odd-numbered requests are POSTs, so each
      // client and both methods share the connection.
      HttpClient& client = i % 3 == 2 ? *bot : *provider;
      const std::string path = "/call/" + std::to_string(i);
      auto res = i % 2 ? client.Send(request("POST", url(path), {}, "{}"), Context())
                       : client.Send(get(url(path)), Context());
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->body, (i % 2 ? "POST " : "GET ") + path);
    }
  }
  EXPECT_EQ(server_.connections(), 1u);
}

// A long poll holds its connection while the worker sends on the same
// client: the second request must neither wait for the first nor take its
// connection.
TEST_F(HttpClientTest, ARequestTheServerHoldsDoesNotHoldUpAnother) {
  auto arrived = std::make_shared<Gate>();
  server_.server().Get("/poll", stallingHandler(arrived));
  server_.server().Get("/send", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("sent", "text/plain");
  });
  server_.server().set_keep_alive_max_count(testing::kKeepAliveRequests);
  server_.start();
  auto client = newClient(30s);
  // Starts out as an error, so a poll that never ran fails the check below.
  Result<HttpResponse> polled = fail(Error("not run"));
  std::atomic<bool> poll_returned{false};
  std::thread poller([&] {
    polled = client->Send(get(url("/poll")), Context());
    poll_returned = true;
  });
  // Once the handler holds the poll, its connection is busy; the sends that follow cannot use it.
  ASSERT_TRUE(arrived->wait(10s));
  for (int i = 0; i < 3; ++i) {
    auto sent = client->Send(get(url("/send")), Context());
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_EQ(sent->body, "sent");
  }
  EXPECT_FALSE(poll_returned);  // the sends did not wait for the poll
  release_->open();
  poller.join();
  ASSERT_TRUE(polled.has_value()) << polled.error().message();
  EXPECT_EQ(polled->body, "late");
  // One connection for the poll, and one that the three sends opened and then reused.
  EXPECT_EQ(server_.connections(), 2u);
}

// A transfer that ends early leaves unread bytes on its connection, which
// therefore must not be reused; the next request opens a new one.
TEST_F(HttpClientTest, ARequestEndedEarlyDropsItsConnection) {
  auto mid_body = std::make_shared<Gate>();
  server_.server().Get("/slow-body", stallingBodyHandler(mid_body));
  server_.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'b'), "text/plain");
  });
  server_.server().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("small", "text/plain");
  });
  server_.server().set_keep_alive_max_count(testing::kKeepAliveRequests);
  server_.start();

  // A 1000-byte cap, so the 100000-byte /big response is cut short. The 30-second time-out keeps
  // the client's time limit out of play.
  auto client = newClient(30s, 1000);
  Context root;
  std::thread canceller([&] {
    mid_body->wait(10s);
    root.cancel();
  });
  // Cancelled after "partial" arrives, while the rest of the chunked body is still unread on the
  // connection.
  auto cancelled = client->Send(get(url("/slow-body")), root.withCancel());
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  auto after_cancel = client->Send(get(url("/small")), Context());
  ASSERT_TRUE(after_cancel.has_value()) << after_cancel.error().message();
  EXPECT_EQ(after_cancel->body, "small");

  // The cap ends this read with bytes of /big still unread, so its connection is closed as well,
  // and the next /small opens a third one.
  auto capped = client->Send(get(url("/big")), Context());
  ASSERT_TRUE(capped.has_value()) << capped.error().message();
  EXPECT_TRUE(capped->truncated);
  auto after_cap = client->Send(get(url("/small")), Context());
  ASSERT_TRUE(after_cap.has_value()) << after_cap.error().message();
  EXPECT_EQ(after_cap->body, "small");
  // slow-body; small and big on the second; small again on a third.
  EXPECT_EQ(server_.connections(), 3u);
  release_->open();
}

}  // namespace
}  // namespace zelko
