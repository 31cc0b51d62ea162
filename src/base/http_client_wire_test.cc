// The HTTP client against a server that writes raw bytes, for what a
// well-behaved server never does: closing a kept connection just as a request
// arrives on it, answering in odd pieces, sending more than its response,
// or hanging up in the middle of an upload.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/files.h"
#include "base/http_connection.h"
#include "testing/loopback_server.h"
#include "testing/scoped_env.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace zelko {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The server's side of one connection: reads requests and writes what the
// test says.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  // One request's head and its Content-Length body; "" when the client
  // closed first or nothing came within ten seconds.
  std::string readRequest() {
    for (;;) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const size_t at = buffer_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(buffer_.substr(at + 16));
        if (buffer_.size() >= end + 4 + length) {
          std::string request = buffer_.substr(0, end + 4 + length);
          buffer_.erase(0, request.size());
          return request;
        }
      }
      if (!fill()) return {};
    }
  }
  // Reads the request line and headers only, leaving any body unread.
  std::string readHead() {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return {};
    }
    return buffer_.substr(0, buffer_.find("\r\n\r\n") + 4);
  }
  int fd() const { return fd_; }
  // What has been read past the last request.
  std::string& buffered() { return buffer_; }
  void write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  bool fill() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

// Accepts connections one after another and hands the n-th to the n-th
// script; a connection is closed when its script returns.
class RawServer {
 public:
  using Script = std::function<void(Peer&)>;
  explicit RawServer(std::vector<Script> scripts) : fd_(testing::listenOnLoopback(8, port_)) {
    done_ = std::async(std::launch::async, [this, scripts = std::move(scripts)] {
      size_t accepted = 0;
      for (const Script& script : scripts) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) break;
        ++accepted;
        Peer peer(conn);
        script(peer);
        ::close(conn);
      }
      return accepted;
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a pending accept
    if (done_.valid()) done_.wait();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections served, once every script has run.
  size_t connections() {
    ::shutdown(fd_, SHUT_RDWR);
    return done_.get();
  }

 private:
  int port_ = 0;
  int fd_;
  std::future<size_t> done_;
};

std::string okResponse(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

HttpRequest post(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

std::unique_ptr<HttpClient> newClient() { return HttpClient::New({.timeout = 10s}); }

TEST(HttpClientWireTest, AKeptConnectionClosedAsARequestArrivesIsReplacedOnce) {
  std::vector<std::string> second_requests;
  RawServer server({
      [](Peer& p) {
        p.readRequest();
        p.write(okResponse("first"));
        // The next request arrives, and the server closes instead of
        // answering, as one whose idle time-out just ran out does.
        p.readRequest();
      },
      [&](Peer& p) {
        second_requests.push_back(p.readRequest());
        p.write(okResponse("second"));
      },
  });
  auto client = newClient();
  auto first = client->Send(post(server.url() + "/a", "{\"n\":1}"), Context());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->body, "first");
  auto second = client->Send(post(server.url() + "/b", "{\"n\":2}"), Context());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "second");
  client.reset();
  EXPECT_EQ(server.connections(), 2u);
  ASSERT_EQ(second_requests.size(), 1u);
  EXPECT_THAT(second_requests[0], StartsWith("POST /b HTTP/1.1\r\n"));
  EXPECT_THAT(second_requests[0], ::testing::EndsWith("\r\n\r\n{\"n\":2}"));
}

// Only a request that got no answer at all may go out again: once the
// server has begun to answer, it may have acted on the request.
TEST(HttpClientWireTest, ARequestThatGotPartOfAnAnswerIsNotSentAgain) {
  struct Case {
    std::string name;
    std::string partial;  // what the server sends before it closes
  };
  const Case kCases[] = {
      {"half a head", "HTTP/1.1 200 OK\r\nContent-Len"},
      {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"a chunked body without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t requests = 0;
    RawServer server({
        [&](Peer& p) {
          if (!p.readRequest().empty()) ++requests;
          p.write(okResponse("first"));
          if (!p.readRequest().empty()) ++requests;
          p.write(c.partial);
        },
        [&](Peer& p) {
          if (!p.readRequest().empty()) ++requests;
          p.write(okResponse("again"));
        },
    });
    auto client = newClient();
    ASSERT_TRUE(client->Send(post(server.url() + "/a", "{}"), Context()));
    auto got = client->Send(post(server.url() + "/x", "{}"), Context());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("Post \"" + server.url() + "/x\": "));
    client.reset();
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(requests, 2u);
  }
}

TEST(HttpClientWireTest, BytesBeyondAResponseRetireItsConnection) {
  RawServer server({
      [](Peer& p) {
        p.readRequest();
        // A second response nobody asked for, in the same write: it must
        // not be taken for the answer to the next request.
        p.write(okResponse("first") + okResponse("stray"));
        if (!p.readRequest().empty()) p.write(okResponse("on a retired connection"));
      },
      [](Peer& p) {
        p.readRequest();
        p.write(okResponse("second"));
      },
  });
  auto client = newClient();
  auto first = client->Send(post(server.url() + "/a", "{}"), Context());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->body, "first");
  auto second = client->Send(post(server.url() + "/b", "{}"), Context());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "second");
  client.reset();
  EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClientWireTest, AChunkedAnswerInPiecesIsReadWholeAndItsConnectionKept) {
  RawServer server({[](Peer& p) {
    p.readRequest();
    for (std::string_view piece : {"HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n5;x=1",
                                   "\r\nhello\r\n", "6\r\n world\r\n0\r\nX-Trailer: t\r\n", "\r\n"}) {
      p.write(piece);
    }
    p.readRequest();
    p.write(okResponse("again"));
  }});
  auto client = newClient();
  auto first = client->Send(post(server.url() + "/a", "{}"), Context());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->body, "hello world");
  auto second = client->Send(post(server.url() + "/b", "{}"), Context());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "again");
  client.reset();
  EXPECT_EQ(server.connections(), 1u);
}

// With SIGPIPE at its default, which ends the process, a write to a
// connection the server has closed must come back as an error.
TEST(HttpClientWireTest, AServerThatHangsUpDuringAnUploadIsAnErrorNotASignal) {
  struct DefaultSigpipe {
    DefaultSigpipe() : before(::signal(SIGPIPE, SIG_DFL)) {}
    ~DefaultSigpipe() { ::signal(SIGPIPE, before); }
    sighandler_t before;
  } sigpipe;
  // The server closes once it has the head, with the body still coming.
  RawServer server({[](Peer& p) { p.readHead(); }});
  auto got = newClient()->Send(post(server.url() + "/upload", std::string(32 << 20, 'x')),
                               Context());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("Post \"" + server.url() + "/upload\": "));
}

TEST(HttpClientWireTest, RefusesWhatItCannotAddressBeforeConnecting) {
  struct Case {
    std::string url;
    std::string says;
  };
  const Case kCases[] = {
      {"ftp://127.0.0.1/x", "Unsupported protocol"},
      {"http:///x", "No host part"},
      {"http://127.0.0.1:99999/x", "URL rejected"},
      {"http://exa mple.com/x", "URL rejected"},
      {"http://127.0.0.1/a\r\nX-Injected: 1", "URL rejected"},
  };
  auto client = newClient();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    HttpRequest r;
    r.url = c.url;
    auto got = client->Send(r, Context());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("Get \"" + c.url + "\": "));
    EXPECT_THAT(got.error().message(), HasSubstr(c.says));
  }
}

// A name goes through the resolver, and every address it gives is tried:
// "localhost" may come first as ::1, where nothing listens here.
TEST(HttpClientWireTest, ANameIsResolvedAndItsAddressesTriedInTurn) {
  RawServer server({[](Peer& p) {
    p.readRequest();
    p.write(okResponse("by name"));
  }});
  const std::string url = "http://localhost:" + server.url().substr(server.url().rfind(':') + 1);
  auto got = newClient()->Send(post(url + "/x", "{}"), Context());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "by name");

  HttpRequest r;
  r.url = "http://name-that-does-not-resolve.invalid/x";
  auto unresolved = newClient()->Send(r, Context());
  ASSERT_FALSE(unresolved);
  EXPECT_THAT(unresolved.error().message(),
              HasSubstr("Could not resolve host: name-that-does-not-resolve.invalid"));
}

sockaddr_storage loopback(int port) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(static_cast<uint16_t>(port));
  return s;
}

// An address that takes the connection but never completes it must not hold
// up the next one for the whole request: a listener whose queue is full
// drops new handshakes, as a host without a working route does.
TEST(HttpClientWireTest, AnAddressThatNeverAnswersGivesWayToTheNext) {
  int full_port = 0;
  UniqueFd full(testing::listenOnLoopback(0, full_port));
  // Fill the accept queue, which a backlog of 0 lets hold one connection.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 2; ++i) {
    UniqueFd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_storage to = loopback(full_port);
    (void)::connect(f.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
    fillers.push_back(std::move(f));
  }
  int open_port = 0;
  UniqueFd open(testing::listenOnLoopback(4, open_port));
  HttpTarget target;
  target.host = "127.0.0.1";
  IoLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + 20s;
  auto fd = connectToAny(target, {loopback(full_port), loopback(open_port)}, limits);
  ASSERT_TRUE(fd) << fd.error().message();
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  ASSERT_EQ(::getpeername(fd->get(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
  EXPECT_EQ(ntohs(peer.sin_port), open_port);
}

// Copies bytes both ways between `a` and `b` until either side closes.
void relay(int a, int b) {
  pollfd fds[2] = {{.fd = a, .events = POLLIN, .revents = 0},
                   {.fd = b, .events = POLLIN, .revents = 0}};
  char buf[65536];
  for (;;) {
    if (::poll(fds, 2, 10'000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      if (::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string portOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }

TEST(HttpClientProxyTest, APlainRequestNamesTheWholeUrlToTheProxy) {
  std::string seen;
  RawServer proxy({[&](Peer& p) {
    seen = p.readRequest();
    p.write(okResponse("from the proxy"));
  }});
  // The proxy's user and password go in a header; nothing listens at the
  // target, which only the proxy would reach.
  testing::ScopedEnv env("http_proxy", "http://pr%40xy:s3cret@127.0.0.1:" + portOf(proxy.url()));
  testing::ScopedEnv no("no_proxy", std::nullopt);
  testing::ScopedEnv no_upper("NO_PROXY", std::nullopt);
  const std::string target = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  auto got = newClient()->Send(post(target + "/v1/x?q=1", "{}"), Context());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "from the proxy");
  EXPECT_THAT(seen, StartsWith("POST " + target + "/v1/x?q=1 HTTP/1.1\r\n"));
  // "pr@xy:s3cret"
  EXPECT_THAT(seen, HasSubstr("\r\nProxy-Authorization: Basic cHJAeHk6czNjcmV0\r\n"));
}

TEST(HttpClientProxyTest, HttpsGoesThroughATunnelAndTheServerIsStillVerified) {
  testing::TempDir tmp;
  testing::TestCa ca(tmp.path(), "zelko");
  testing::LoopbackServer server(ca.issue("server", {"127.0.0.1"}));
  server.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("through the tunnel", "text/plain");
  });
  server.start();
  std::string connect;
  RawServer proxy({
      [&](Peer& p) {
        connect = p.readRequest();
        const int upstream = connectTo(server.port());
        p.write("HTTP/1.1 200 Connection established\r\n\r\n");
        relay(p.fd(), upstream);
        ::close(upstream);
      },
      [&](Peer& p) {
        p.readRequest();
        p.write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      },
  });
  testing::ScopedEnv env("https_proxy", "127.0.0.1:" + portOf(proxy.url()));
  testing::ScopedEnv no("no_proxy", std::nullopt);
  testing::ScopedEnv no_upper("NO_PROXY", std::nullopt);
  HttpRequest r;
  r.url = server.url() + "/x";
  auto got = HttpClient::New({.timeout = 10s}, {.ca_file = ca.caFile()})->Send(r, Context());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "through the tunnel");
  EXPECT_THAT(connect, StartsWith("CONNECT 127.0.0.1:" + std::to_string(server.port()) +
                                  " HTTP/1.1\r\n"));

  auto refused = HttpClient::New({.timeout = 10s}, {.ca_file = ca.caFile()})->Send(r, Context());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("CONNECT tunnel failed, response \"HTTP/1.1 407 Proxy Authentication"));
}

TEST(HttpClientProxyTest, NoProxyNamesHostsReachedDirectly) {
  // A proxy that is never there: a request that went to it would fail.
  testing::ScopedEnv env("http_proxy", "http://127.0.0.1:" +
                                           std::to_string(testing::unusedLoopbackPort()));
  struct Case {
    std::string no_proxy, host;
  };
  const Case kCases[] = {{"*", "127.0.0.1"},
                         {"example.com, 127.0.0.1", "127.0.0.1"},
                         {".localhost", "localhost"},
                         {"LOCALHOST", "localhost"}};
  for (const auto& [list, host] : kCases) {
    SCOPED_TRACE(list);
    testing::ScopedEnv no("no_proxy", list);
    RawServer server({[](Peer& p) {
      p.readRequest();
      p.write(okResponse("direct"));
    }});
    auto got = newClient()->Send(post("http://" + host + ":" + portOf(server.url()) + "/x", "{}"),
                                 Context());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "direct");
  }
}

TEST(HttpClientProxyTest, AProxyThatCannotBeUsedIsAnErrorNotADirectRequest) {
  for (const char* proxy : {"socks5://127.0.0.1:1080", "https://127.0.0.1:3128", "http://exa mple:1"}) {
    SCOPED_TRACE(proxy);
    testing::ScopedEnv env("https_proxy", proxy);
    testing::ScopedEnv no("no_proxy", std::nullopt);
    testing::ScopedEnv no_upper("NO_PROXY", std::nullopt);
    HttpRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) + "/x";
    auto got = newClient()->Send(r, Context());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr("proxy"));
    EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("Failed to connect")));
  }
}

}  // namespace
}  // namespace zelko
