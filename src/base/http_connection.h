#pragma once

// One client connection of the HTTP client: a TCP socket to a server, with
// TLS over it for https. Every wait on it is bounded by a deadline and ends
// early when a wake-up descriptor becomes readable, which is how a cancelled
// request stops at once. Plain sockets never raise SIGPIPE: writes to a
// connection the server has closed come back as errors.
//
// A proxy that the environment names is honoured as curl honours it
// (proxyFor).
//
// Certificates are checked against the system's store or a given PEM bundle.
// Each store is parsed once per process and kept, and so are the TLS
// sessions its servers hand out, so that the next connection to the same
// server resumes its session instead of a full handshake.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/url.h"

namespace zelko {

// How long an operation may wait, and what ends it early.
struct IoLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int wake_fd = -1;  // readable once the operation must stop; -1 for none
};

// A wait that ends early fails with kind kTimeout (the deadline passed) or
// kCanceled (the wake-up descriptor fired), so that a caller can tell it from
// a failure of the connection itself.

// "Basic ..." for the user name and password written into `url`
// ("http://user:pw@host/"), decoded from their escapes; "" when it has none.
std::string basicCredentials(std::string_view url);

// A forward proxy that requests go through.
struct HttpProxy {
  HttpTarget server;          // an http:// proxy
  std::string authorization;  // for Proxy-Authorization; "" for none
};

// The proxy the environment names for `target`, as curl and most tools read
// it: "https_proxy" (or "HTTPS_PROXY") for https, "http_proxy" for http (its
// upper-case form is left alone: a CGI program finds a request's Proxy
// header under that name), then "all_proxy" (or "ALL_PROXY"); nullopt when
// none is set or "no_proxy" (or "NO_PROXY") names the host, a domain above it
// or "*". A proxy URL without a scheme is an http one, at port 1080 when it
// names none. Errors: a proxy of another kind (socks, https) or one that does
// not parse, so that a request never goes out directly when a proxy was
// asked for.
Result<std::optional<HttpProxy>> proxyFor(const HttpTarget& target);

// A connected, non-blocking TCP socket to one of `addresses`, tried in
// order; every address but the last gets a few seconds at most, so that one
// that never answers does not use up the whole request. The first step of
// Open, on its own for tests.
Result<UniqueFd> connectToAny(const HttpTarget& target,
                              const std::vector<sockaddr_storage>& addresses,
                              const IoLimits& limits);

class HttpConnection {
 public:
  // Connects to `target` (TCP, then TLS for https, trusting `ca_file`, or the
  // system's store when it is empty). Errors name what failed, in the words
  // an operator knows: "Could not resolve host: NAME", "Failed to connect to
  // HOST port PORT after N ms: Couldn't connect to server (Connection
  // refused)", and for a certificate that does not verify "SSL certificate
  // problem: ..." with kind kCertificate. Through `proxy` when given: https
  // goes through a CONNECT tunnel, and plain http is written to the proxy
  // with the whole URL on the request line, which is the caller's part.
  static Result<std::unique_ptr<HttpConnection>> Open(const HttpTarget& target,
                                                      const std::string& ca_file,
                                                      const IoLimits& limits,
                                                      const HttpProxy* proxy = nullptr);

  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Writes all of `data`.
  Result<void> Write(std::string_view data, const IoLimits& limits);
  // Reads what has arrived, at most `size` bytes, waiting for at least one;
  // 0 when the server closed the connection.
  Result<size_t> Read(char* buf, size_t size, const IoLimits& limits);
  // An idle connection that may carry another request: the server has not
  // closed it or sent anything unasked.
  bool StillOpen() const;

 private:
  struct Tls;
  HttpConnection(UniqueFd fd, std::unique_ptr<Tls> tls);

  UniqueFd fd_;
  std::unique_ptr<Tls> tls_;  // null for plain HTTP
};

}  // namespace zelko
