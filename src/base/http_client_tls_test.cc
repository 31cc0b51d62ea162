// The HTTP client over TLS against a real HTTPS server on 127.0.0.1 whose
// certificate comes from a CA made up by the test. What is checked is what a
// user pays for on a real network: new connections (each a TCP and a TLS
// handshake), parses of the trusted certificates, and retries that cannot
// succeed.

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http_client.h"
#include "testing/loopback_server.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/unprivileged.h"

namespace zelko {
namespace {

using std::chrono::seconds;
using testing::Connections;
using testing::LoopbackServer;
using testing::TestCa;
using testing::TlsFiles;

// Counts the times a file is opened for reading, by anyone, from now on.
// Closes are watched too: the kernel merges an event into the one before it
// when the two are alike, so unread opens would count as one, while an open
// and its close alternate.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (!fd_ || ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
      ADD_FAILURE() << "cannot watch " << path;
    }
  }
  // Opens so far. The kernel queues the event before open(2) returns, so
  // every open of a finished request is counted.
  int count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        if (e->mask & IN_OPEN) ++opens_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return opens_;
  }

 private:
  UniqueFd fd_;
  int opens_ = 0;
};

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest post(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

class HttpClientTlsTest : public ::testing::Test {
 protected:
  HttpClientTlsTest() : ca_(tmp_.path(), "zelko"), other_ca_(tmp_.path(), "other") {}

  // An HTTPS server with a certificate of ca_ for 127.0.0.1 that answers
  // every GET and POST with "ok".
  std::unique_ptr<LoopbackServer> startServer(const TlsFiles& tls,
                                              Connections connections = Connections::kKeepAlive) {
    auto server = std::make_unique<LoopbackServer>(tls);
    auto ok = [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    };
    server->server().Get(".*", ok);
    server->server().Post(".*", ok);
    server->server().set_keep_alive_max_count(
        connections == Connections::kKeepAlive ? testing::kKeepAliveRequests : 1);
    server->start();
    return server;
  }

  std::unique_ptr<HttpClient> client(const std::string& ca_file) {
    return HttpClient::New({.timeout = seconds(10), .max_body_bytes = 0}, {.ca_file = ca_file});
  }

  testing::TempDir tmp_;
  TestCa ca_;
  TestCa other_ca_;
};

TEST_F(HttpClientTlsTest, ReusesOneConnectionAndParsesTheTrustedCertificatesOnce) {
  auto server = startServer(ca_.issue("server", {"127.0.0.1"}));
  OpenCounter ca_opens(ca_.caFile());
  {
    auto c = client(ca_.caFile());
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      auto res = i % 2 ? c->Send(post(server->url() + "/v1/messages", "{}"), Context())
                       : c->Send(get(server->url() + "/x"), Context());
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "ok");
    }
  }
  EXPECT_EQ(server->connections(), 1u);
  EXPECT_EQ(ca_opens.count(), 1);
}

TEST_F(HttpClientTlsTest, NewConnectionsParseNothingAgainAndResumeTheSession) {
  // The server closes every connection after one response.
  auto server = startServer(ca_.issue("server", {"127.0.0.1"}), Connections::kOnePerRequest);
  OpenCounter ca_opens(ca_.caFile());
  SSL_CTX* server_ctx = static_cast<httplib::SSLServer&>(server->server()).ssl_context();
  {
    // Two clients: the certificates and sessions belong to the process.
    auto first = client(ca_.caFile());
    auto second = client(ca_.caFile());
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      auto res = (i % 2 ? *second : *first).Send(get(server->url() + "/x"), Context());
      ASSERT_TRUE(res) << res.error().message();
    }
  }
  EXPECT_EQ(server->connections(), 4u);
  EXPECT_EQ(ca_opens.count(), 1);
  EXPECT_EQ(SSL_CTX_sess_accept(server_ctx), 4);
  EXPECT_EQ(SSL_CTX_sess_hits(server_ctx), 3);  // every handshake after the first resumed
}

TEST_F(HttpClientTlsTest, ACertificateThatDoesNotVerifyIsAPermanentError) {
  struct Case {
    std::string name;
    TlsFiles tls;
    std::string trusted;
    std::string url_host;
  };
  const std::vector<Case> kCases = {
      {"issued by a CA the client does not trust", other_ca_.issue("foreign", {"127.0.0.1"}),
       ca_.caFile(), "127.0.0.1"},
      {"issued for another name", ca_.issue("misnamed", {"127.0.0.2", "example.test"}),
       ca_.caFile(), "127.0.0.1"},
      {"expired", ca_.issue("expired", {"127.0.0.1"}, /*expired=*/true), ca_.caFile(), "127.0.0.1"},
      {"not in the system's store", ca_.issue("private", {"127.0.0.1"}), "", "127.0.0.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = startServer(c.tls);
    const std::string url = "https://" + c.url_host + ":" + std::to_string(server->port()) + "/x";
    auto res = client(c.trusted)->Send(get(url), Context());
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrorKind::kCertificate)) << res.error().message();
    EXPECT_THAT(res.error().message(), ::testing::StartsWith("Get \"" + url + "\": "));
  }
}

TEST_F(HttpClientTlsTest, OtherTransportFailuresAreNotCertificateErrors) {
  auto server = startServer(ca_.issue("server", {"127.0.0.1"}));
  const std::string plain = "http://127.0.0.1:" + std::to_string(server->port()) + "/x";
  const std::string refused = "https://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  for (const std::string& url : {plain, refused}) {
    SCOPED_TRACE(url);
    auto res = client(ca_.caFile())->Send(get(url), Context().withTimeout(seconds(10)));
    ASSERT_FALSE(res);
    EXPECT_FALSE(res.error().is(ErrorKind::kCertificate)) << res.error().message();
  }
}

// With SIGPIPE at its default, which ends the process, a TLS write to a
// connection the server has closed must come back as an error, as a plain
// one does: OpenSSL's own socket writes would raise the signal.
TEST_F(HttpClientTlsTest, AServerThatHangsUpDuringAnUploadIsAnErrorNotASignal) {
  struct DefaultSigpipe {
    DefaultSigpipe() : before(::signal(SIGPIPE, SIG_DFL)) {}
    ~DefaultSigpipe() { ::signal(SIGPIPE, before); }
    sighandler_t before;
  } sigpipe;
  // A TLS server that closes the connection once it has read the head of
  // the request, with the body still coming.
  const TlsFiles tls = ca_.issue("server", {"127.0.0.1"});
  int port = 0;
  UniqueFd listener(testing::listenOnLoopback(1, port));
  std::thread server([&] {
    UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, tls.cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, conn.get());
    std::string head;
    char buf[4096];
    int n = 0;
    if (SSL_accept(ssl) == 1) {
      while (head.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        head.append(buf, static_cast<size_t>(n));
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/upload";
  auto res = client(ca_.caFile())->Send(post(url, std::string(32 << 20, 'x')), Context());
  server.join();
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), ::testing::StartsWith("Post \"" + url + "\": "));
}

// Trust does not depend on who runs the client: an unprivileged user is
// refused a certificate from a CA it was not given, with the same permanent
// error, and accepts one from the CA it was given.
TEST_F(HttpClientTlsTest, AnUnprivilegedUserTrustsExactlyTheGivenCa) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  // The child is forked while this process has one thread, before the
  // servers start (a fork of a threaded process may not start threads of
  // its own under the race detector); it waits for their addresses on a
  // pipe, then starts its own transfer loop.
  int urls[2];
  ASSERT_EQ(::pipe(urls), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(urls[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(urls[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    const size_t space = text.find(' ');
    if (space == std::string::npos) ::_exit(9);
    const gid_t nobody = testing::kNobody;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(10);
    }
    auto c = client(ca_.caFile());
    auto good = c->Send(get(text.substr(0, space) + "/x"), Context().withTimeout(seconds(10)));
    auto bad = c->Send(get(text.substr(space + 1) + "/x"), Context().withTimeout(seconds(10)));
    c.reset();
    ::_exit(!good || good->body != "ok"                ? 11
            : bad                                      ? 12
            : !bad.error().is(ErrorKind::kCertificate) ? 13
                                                       : 0);
  }
  ::close(urls[0]);
  auto trusted = startServer(ca_.issue("server", {"127.0.0.1"}));
  auto foreign = startServer(other_ca_.issue("foreign", {"127.0.0.1"}));
  testing::chownTree(tmp_.path(), testing::kNobody);
  const std::string both = trusted->url() + " " + foreign->url();
  EXPECT_EQ(::write(urls[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
  ::close(urls[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 9: no addresses came; 10: could not drop privileges; 11: the trusted
  // server failed; 12: the foreign one was accepted; 13: its refusal was not
  // a certificate error.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zelko
